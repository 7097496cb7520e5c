// The logging interface that every component writes through: levels, message templates
// with named placeholders, and loggers per category handed out by the LoggerFactory.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "host/logging/LogScope.h"

namespace VantorServer {

enum class LogLevel : int { Trace = 0, Debug, Information, Warning, Error, Critical, None };

// "Trace" ... "Critical", "None": the names that the file log prints and configuration uses.
std::string_view LogLevelName(LogLevel level);
// "trce", "dbug", "info", "warn", "fail", "crit": the console's four-letter form.
std::string_view LogLevelShortName(LogLevel level);
// A level name in any letter case, or its number 0 to 6; none for anything else.
std::optional<LogLevel> ParseLogLevel(std::string_view text);

// A time that must be shown as UTC wall-clock time (an expiry kept in UTC); a plain
// time_point renders in local time.
struct UtcTime {
  std::chrono::system_clock::time_point Value;
};

// One argument of a message template, captured by value at the call site so that the
// entry can be rendered once, on the caller's thread.
class LogValue {
 public:
  using Clock = std::chrono::system_clock;
  using Sequence = std::vector<LogValue>;
  using Storage = std::variant<std::monostate,  // absent: renders as "(null)"
                               std::string, bool, std::int64_t, std::uint64_t, double,
                               Clock::time_point, UtcTime, Sequence>;

  LogValue() = default;
  LogValue(std::nullptr_t) {}
  LogValue(const char* text) { if (text) value_ = std::string(text); }
  LogValue(std::string_view text) : value_(std::string(text)) {}
  LogValue(const std::string& text) : value_(text) {}
  LogValue(std::string&& text) : value_(std::move(text)) {}
  LogValue(bool value) : value_(value) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  LogValue(T value) : value_(static_cast<std::int64_t>(value)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  LogValue(T value) : value_(static_cast<std::uint64_t>(value)) {}
  LogValue(double value) : value_(value) {}
  LogValue(Clock::time_point value) : value_(value) {}
  LogValue(UtcTime value) : value_(value) {}
  template <class T>
  LogValue(const std::optional<T>& value) {
    if (value) *this = LogValue(*value);
  }
  // Sequences other than text render as their elements joined by ", ".
  template <class T>
  LogValue(const std::vector<T>& values) {
    Sequence items;
    items.reserve(values.size());
    for (const auto& v : values) items.emplace_back(v);
    value_ = std::move(items);
  }

  const Storage& Value() const { return value_; }

 private:
  Storage value_;
};

// Renders a message template: placeholders are filled by the arguments in their order of
// appearance; "{{" and "}}" are single braces; ",alignment" and ":format" are honoured.
// Without arguments the template is used unchanged. A missing template renders "[null]".
std::string RenderTemplate(std::optional<std::string_view> messageTemplate, std::span<const LogValue> args);
// The same, appended to `out` (which keeps its capacity from entry to entry).
void RenderTemplateTo(std::string& out, std::optional<std::string_view> messageTemplate,
                      std::span<const LogValue> args);

// What providers receive: the entry rendered once.
struct LogEntry {
  LogLevel Level;
  std::string_view Category;
  int EventId;
  std::string_view Message;             // rendered
  const std::exception* Exception;      // may be null
  // The innermost scope open in the flow that logged the entry (its Parent chain holds the
  // outer ones); null when none is open. Valid while the entry is being logged.
  const LogScope::Node* Scopes = nullptr;
};

class ILogger {
 public:
  virtual ~ILogger() = default;
  virtual bool IsEnabled(LogLevel level) const = 0;
  virtual void Write(LogLevel level, int eventId, std::string_view messageTemplate,
                     std::span<const LogValue> args, const std::exception* exception) = 0;

  template <class... A>
  void Log(LogLevel level, std::string_view messageTemplate, const A&... args) {
    if (!IsEnabled(level)) return;
    const LogValue values[] = {LogValue(args)..., LogValue()};
    Write(level, 0, messageTemplate, std::span<const LogValue>(values, sizeof...(A)), nullptr);
  }
  template <class... A>
  void Log(LogLevel level, const std::exception& exception, std::string_view messageTemplate, const A&... args) {
    if (!IsEnabled(level)) return;
    const LogValue values[] = {LogValue(args)..., LogValue()};
    Write(level, 0, messageTemplate, std::span<const LogValue>(values, sizeof...(A)), &exception);
  }
  // Opens a scope whose text is the rendered template; see LogScope.h. The scope belongs to
  // the running flow, not to this logger: entries of every category carry it.
  template <class... A>
  [[nodiscard]] LogScope BeginScope(std::string_view messageTemplate, const A&... args) {
    const LogValue values[] = {LogValue(args)..., LogValue()};
    return LogScope(RenderTemplate(messageTemplate, std::span<const LogValue>(values, sizeof...(A))));
  }

  template <class... A> void LogTrace(std::string_view t, const A&... a) { Log(LogLevel::Trace, t, a...); }
  template <class... A> void LogDebug(std::string_view t, const A&... a) { Log(LogLevel::Debug, t, a...); }
  template <class... A> void LogInformation(std::string_view t, const A&... a) { Log(LogLevel::Information, t, a...); }
  template <class... A> void LogWarning(std::string_view t, const A&... a) { Log(LogLevel::Warning, t, a...); }
  template <class... A> void LogError(std::string_view t, const A&... a) { Log(LogLevel::Error, t, a...); }
  template <class... A> void LogCritical(std::string_view t, const A&... a) { Log(LogLevel::Critical, t, a...); }
};

using LoggerPtr = std::shared_ptr<ILogger>;

// A destination of log entries (console, file). The factory asks each provider once per
// category for its logger.
class IProviderLogger {
 public:
  virtual ~IProviderLogger() = default;
  virtual void Log(const LogEntry& entry) = 0;
};

class ILoggerProvider {
 public:
  virtual ~ILoggerProvider() = default;
  virtual std::shared_ptr<IProviderLogger> CreateLogger(std::string_view category) = 0;
  // Called once at shutdown (or when the provider is removed): write out what is pending.
  virtual void Dispose() {}
};

}  // namespace VantorServer
