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

void AppendMessage(std::string& out, std::string_view message, bool singleLine) {
  if (message.empty()) return;
  if (singleLine) {
    out += ' ';
    AppendReplacingLineBreaks(out, message, " ");
  } else {
    out += kMessagePadding;
    AppendReplacingLineBreaks(out, message, std::string(kNewLine) + std::string(kMessagePadding));
    out += kNewLine;
  }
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
  if (!options.SingleLine) out += kNewLine;
  AppendMessage(out, entry.Message, options.SingleLine);
  if (entry.Exception != nullptr) AppendMessage(out, ExceptionFullText(*entry.Exception), options.SingleLine);
  if (options.SingleLine) out += kSingleLineEnd;
  return out;
}

}  // namespace VantorServer
