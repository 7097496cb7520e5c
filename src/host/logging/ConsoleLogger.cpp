#include "host/logging/ConsoleLogger.h"

#include "host/DateTimeFormat.h"
#include "host/Exception.h"

namespace VantorServer {
namespace {

constexpr std::string_view kMessagePadding = "      ";
constexpr std::string_view kSingleLineEnd = "\r\n";
constexpr std::string_view kNewLine = "\n";

// Terminal escape sequences; a foreground colour always comes with a background, as one
// alone can be unreadable on the user's terminal.
constexpr std::string_view kBlackBackground = "\x1B[40m";
constexpr std::string_view kDarkRedBackground = "\x1B[41m";
constexpr std::string_view kBlackForeground = "\x1B[30m";
constexpr std::string_view kDarkGreenForeground = "\x1B[32m";
constexpr std::string_view kGrayForeground = "\x1B[37m";
constexpr std::string_view kYellowForeground = "\x1B[1m\x1B[33m";
constexpr std::string_view kWhiteForeground = "\x1B[1m\x1B[37m";
constexpr std::string_view kDefaultForeground = "\x1B[39m\x1B[22m";
constexpr std::string_view kDefaultBackground = "\x1B[49m";

struct Colors {
  std::string_view Foreground;
  std::string_view Background;
};

Colors LevelColors(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
    case LogLevel::Debug: return {kGrayForeground, kBlackBackground};
    case LogLevel::Information: return {kDarkGreenForeground, kBlackBackground};
    case LogLevel::Warning: return {kYellowForeground, kBlackBackground};
    case LogLevel::Error: return {kBlackForeground, kDarkRedBackground};
    case LogLevel::Critical: return {kWhiteForeground, kDarkRedBackground};
    case LogLevel::None: break;
  }
  return {};
}

// Every line break (CR LF or LF) of `text` becomes `replacement`.
void AppendReplacingLineBreaks(std::string& out, std::string_view text, std::string_view replacement) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    const std::size_t end = i > start && text[i - 1] == '\r' ? i - 1 : i;
    out.append(text, start, end - start);
    out += replacement;
    start = i + 1;
  }
  out.append(text, start);
}

// The multi-line form: the text indented by six blanks on every line, nothing when empty.
void AppendIndented(std::string& out, std::string_view text) {
  if (text.empty()) return;
  out += kMessagePadding;
  AppendReplacingLineBreaks(out, text, std::string(kNewLine) + std::string(kMessagePadding));
  out += kNewLine;
}

// " => outer => inner": outermost first, so the chain is walked back to its root first. A
// scope's text may come from outside (a request path), so it keeps the line a line.
void AppendScopeChain(std::string& out, const LogScope::Node* scope) {
  if (scope == nullptr) return;
  AppendScopeChain(out, scope->Parent.get());
  out += " => ";
  AppendReplacingLineBreaks(out, scope->Text, " ");
}

// The multi-line form puts the scopes on a line of their own: "      => outer => inner".
void AppendScopeLine(std::string& out, const LogScope::Node* scopes) {
  if (scopes == nullptr) return;
  const std::size_t start = out.size();
  AppendScopeChain(out, scopes);
  out.replace(start, 1, kMessagePadding);  // "      => ..." instead of " => ..."
  out += kNewLine;
}

}  // namespace

ConsoleLogger::ConsoleLogger(std::string_view category, std::shared_ptr<const ConsoleLoggerOptions> options,
                             bool colors, std::shared_ptr<ConsoleLogProcessor> processor)
    : category_(category), options_(std::move(options)), colors_(colors), processor_(std::move(processor)) {}

void ConsoleLogger::Log(const LogEntry& entry) {
  processor_->Enqueue(Format(entry, *options_, colors_, std::chrono::system_clock::now()));
}

std::string ConsoleLogger::Format(const LogEntry& entry, const ConsoleLoggerOptions& options, bool colors,
                                  std::chrono::system_clock::time_point now) {
  std::string out;
  out.reserve(64 + entry.Category.size() + entry.Message.size());
  if (!options.TimestampFormat.empty()) {
    AppendDateTime(out, options.UseUtcTimestamp ? ToUtcParts(now) : CachedLocalParts(now), options.TimestampFormat);
  }
  const std::string_view level = LogLevelShortName(entry.Level);
  if (colors) {
    const Colors c = LevelColors(entry.Level);
    out += c.Background;
    out += c.Foreground;
    out += level;
    out += kDefaultForeground;
    out += kDefaultBackground;
  } else {
    out += level;
  }
  out += ": ";
  out += entry.Category;
  out += '[';
  out += std::to_string(entry.EventId);
  out += ']';
  if (options.SingleLine) {
    if (options.IncludeScopes) AppendScopeChain(out, entry.Scopes);
    // The blanks stay also around an empty text, so that every line has the same fields.
    out += ' ';
    AppendReplacingLineBreaks(out, entry.Message, " ");
    if (entry.Exception != nullptr) {
      out += ' ';
      AppendReplacingLineBreaks(out, ExceptionFullText(*entry.Exception), " ");
    }
    out += kSingleLineEnd;
  } else {
    out += kNewLine;
    if (options.IncludeScopes) AppendScopeLine(out, entry.Scopes);
    AppendIndented(out, entry.Message);
    if (entry.Exception != nullptr) AppendIndented(out, ExceptionFullText(*entry.Exception));
  }
  return out;
}

}  // namespace VantorServer
