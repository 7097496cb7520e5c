/*
 * Settles once, at construction, whether levels are coloured, then hands the same options, colour
 * choice and background writer to each logger it creates, so that the lines of all its categories
 * pass through one queue.
 */
#include "host/logging/ConsoleLoggerProvider.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "host/logging/ConsoleLogger.h"

namespace VantorServer {
namespace {

// Colours only where a person watches a terminal that understands them; redirected output
// (a file, a pipe, a service manager's journal) stays free of escape sequences.
bool StandardOutputShowsColors() {
  if (::isatty(STDOUT_FILENO) == 0) return false;
  // Being set is enough, even to an empty value; Enabled returns before this check and so
  // overrides it.
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM still counts as showing colours.
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

bool UseColors(ConsoleColorBehavior behavior, bool customWriter) {
  switch (behavior) {
    case ConsoleColorBehavior::Enabled: return true;
    case ConsoleColorBehavior::Disabled: return false;
    case ConsoleColorBehavior::Default: return !customWriter && StandardOutputShowsColors();
  }
  return false;
}

}  // namespace

// Member order matters: colors_ reads options_ because the parameter is already moved from, and
// tests `write` before processor_ takes it; afterwards a custom writer could look absent.
ConsoleLoggerProvider::ConsoleLoggerProvider(ConsoleLoggerOptions options, ConsoleLogProcessor::WriteFunction write)
    : options_(std::make_shared<const ConsoleLoggerOptions>(std::move(options))),
      colors_(UseColors(options_->ColorBehavior, static_cast<bool>(write))),
      processor_(std::make_shared<ConsoleLogProcessor>(std::move(write))) {}

std::shared_ptr<ConsoleLoggerProvider> ConsoleLoggerProvider::CreateDefault(ConsoleLogProcessor::WriteFunction write) {
  return std::make_shared<ConsoleLoggerProvider>(ConsoleLoggerOptions{}, std::move(write));
}

std::shared_ptr<ConsoleLoggerProvider> ConsoleLoggerProvider::CreateSingleLine(
    ConsoleLogProcessor::WriteFunction write) {
  ConsoleLoggerOptions options;
  options.SingleLine = true;
  options.IncludeScopes = true;
  options.TimestampFormat = "yyyy-MM-dd HH:mm:ss ";
  options.UseUtcTimestamp = false;
  return std::make_shared<ConsoleLoggerProvider>(std::move(options), std::move(write));
}

std::shared_ptr<IProviderLogger> ConsoleLoggerProvider::CreateLogger(std::string_view category) {
  // The logger shares ownership of options and writer, so it stays usable after the provider is
  // destroyed.
  return std::make_shared<ConsoleLogger>(category, options_, colors_, processor_);
}

void ConsoleLoggerProvider::Dispose() { processor_->Dispose(); }

}  // namespace VantorServer
