#include "data/redis/RedisConfiguration.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "data/QuotedValue.h"
#include "host/ArgumentException.h"
#include "host/TextHelpers.h"

namespace VantorServer {
namespace {

constexpr std::int64_t kMaxMilliseconds = std::numeric_limits<std::int32_t>::max();
// Linux refuses a longer TCP keep-alive idle time.
constexpr std::int64_t kMaxKeepAliveSeconds = 32767;

[[noreturn]] void Fail(const std::string& message) { throw ArgumentException(message); }

// Plain decimal digits only: no sign, no blanks, no "0x".
std::optional<std::int64_t> ParseNumber(std::string_view text, std::int64_t min, std::int64_t max) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
  return value;
}

std::int64_t NumberOption(std::string_view name, std::string_view value, std::int64_t min, std::int64_t max) {
  if (auto number = ParseNumber(value, min, max)) return *number;
  Fail("Invalid value '" + std::string(value) + "' for the Redis option '" + std::string(name) +
       "': expected a number from " + std::to_string(min) + " to " + std::to_string(max));
}

bool BooleanOption(std::string_view name, std::string_view value) {
  for (std::string_view yes : {"true", "yes", "on", "1"}) {
    if (EqualsIgnoreAsciiCase(value, yes)) return true;
  }
  for (std::string_view no : {"false", "no", "off", "0"}) {
    if (EqualsIgnoreAsciiCase(value, no)) return false;
  }
  Fail("Invalid value '" + std::string(value) + "' for the Redis option '" + std::string(name) +
       "': expected true or false");
}

RedisConfiguration::EndPoint ParseEndPoint(std::string_view item) {
  const auto bad = [&](const std::string& why) { Fail("Invalid Redis end point '" + std::string(item) + "': " + why); };
  RedisConfiguration::EndPoint endPoint;
  std::string_view host;
  std::string_view port;
  bool hasPort = false;
  if (item.front() == '[') {
    const std::size_t close = item.find(']');
    if (close == std::string_view::npos) bad("missing ']'");
    host = item.substr(1, close - 1);
    std::string_view rest = item.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') bad("expected ':' and a port after ']'");
      port = rest.substr(1);
      hasPort = true;
    }
  } else {
    const std::size_t colon = item.find(':');
    if (colon != std::string_view::npos && item.find(':', colon + 1) == std::string_view::npos) {
      host = item.substr(0, colon);
      port = item.substr(colon + 1);
      hasPort = true;
    } else {
      host = item;  // a name, or a bare IPv6 address
    }
  }
  if (host.empty()) bad("no host");
  const auto refused = [](char c) { return IsSpaceTabOrLineBreak(c) || c == '[' || c == ']' || c == '/'; };
  if (std::any_of(host.begin(), host.end(), refused)) {
    bad("the host contains a character that no host name has");
  }
  if (hasPort) {
    const auto number = ParseNumber(port, 1, 65535);
    if (!number) bad("the port must be a number from 1 to 65535");
    endPoint.Port = static_cast<std::uint16_t>(*number);
  }
  endPoint.Host = std::string(host);
  return endPoint;
}

// One option value, read from `at` (just after the "=") up to and including the comma that
// ends it. A value that begins with ' or " runs to its closing quote (a doubled quote stands
// for one quote character) and keeps commas and blanks; only blanks may follow it. Errors name
// the option, never the value: it may be a password.
std::string ReadValue(std::string_view text, std::size_t& at, std::string_view name, bool& quoted) {
  while (at < text.size() && IsSpaceTabOrLineBreak(text[at])) ++at;
  quoted = at < text.size() && (text[at] == '\'' || text[at] == '"');
  if (!quoted) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string_view raw = text.substr(at, comma - at);
    at = std::min(comma + 1, text.size());
    return std::string(TrimSpacesTabsAndLineBreaks(raw));
  }
  std::optional<std::string> value = ReadQuotedValue(text, at);
  if (!value) Fail("The quoted value of the Redis option '" + std::string(name) + "' has no closing quote");
  while (at < text.size() && IsSpaceTabOrLineBreak(text[at])) ++at;
  if (at < text.size() && text[at] != ',') {
    Fail("Unexpected text after the quoted value of the Redis option '" + std::string(name) + "'");
  }
  if (at < text.size()) ++at;
  return *std::move(value);
}

void ApplyOption(RedisConfiguration& configuration, std::string_view name, const std::string& value) {
  if (EqualsIgnoreAsciiCase(name, "connectTimeout")) {
    configuration.ConnectTimeout = std::chrono::milliseconds(NumberOption(name, value, 1, kMaxMilliseconds));
  } else if (EqualsIgnoreAsciiCase(name, "syncTimeout")) {
    configuration.SyncTimeout = std::chrono::milliseconds(NumberOption(name, value, 1, kMaxMilliseconds));
  } else if (EqualsIgnoreAsciiCase(name, "user")) {
    configuration.User = value.empty() ? std::nullopt : std::optional<std::string>(value);
  } else if (EqualsIgnoreAsciiCase(name, "password")) {
    // Never echoed in an error: this is the one secret of the string.
    configuration.Password = value.empty() ? std::nullopt : std::optional<std::string>(value);
  } else if (EqualsIgnoreAsciiCase(name, "defaultDatabase")) {
    configuration.DefaultDatabase =
        static_cast<int>(NumberOption(name, value, 0, std::numeric_limits<std::int32_t>::max()));
  } else if (EqualsIgnoreAsciiCase(name, "abortConnect")) {
    configuration.AbortConnect = BooleanOption(name, value);
  } else if (EqualsIgnoreAsciiCase(name, "keepAlive")) {
    configuration.KeepAlive = std::chrono::seconds(NumberOption(name, value, 0, kMaxKeepAliveSeconds));
  } else {
    Fail("Unknown Redis option '" + std::string(name) + "'");
  }
}

// After an unquoted password, a comma may have cut the password short: what follows it may be
// the rest of the secret. Such an item is neither shown in an error nor taken as an end point
// (whose name would later appear in connection errors and warnings).
[[noreturn]] void FailAfterUnquotedPassword() {
  Fail("The Redis configuration has an item that is not a valid option after an unquoted 'password' "
       "(an end point must come before it; quote a password that holds a comma: password=\"...\")");
}

}  // namespace

std::string RedisConfiguration::EndPoint::ToString() const {
  const bool v6 = Host.find(':') != std::string::npos;
  return (v6 ? "[" + Host + "]" : Host) + ":" + std::to_string(Port);
}

RedisConfiguration RedisConfiguration::Parse(std::string_view text) {
  RedisConfiguration configuration;
  bool afterUnquotedPassword = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::size_t equals = text.find('=', at);
    if (equals >= comma) {
      const std::string_view item = TrimSpacesTabsAndLineBreaks(text.substr(at, comma - at));
      at = comma + 1;
      if (item.empty()) continue;
      if (afterUnquotedPassword) FailAfterUnquotedPassword();
      configuration.EndPoints.push_back(ParseEndPoint(item));
      continue;
    }
    const std::string_view name = TrimSpacesTabsAndLineBreaks(text.substr(at, equals - at));
    at = equals + 1;
    try {
      if (name.empty()) {
        // The value is not shown: it may be a password whose name was mistyped away.
        Fail("Redis option without a name");
      }
      bool quoted = false;
      const std::string value = ReadValue(text, at, name, quoted);
      ApplyOption(configuration, name, value);
      if (EqualsIgnoreAsciiCase(name, "password") && !quoted && !value.empty()) afterUnquotedPassword = true;
    } catch (const ArgumentException&) {
      if (afterUnquotedPassword) FailAfterUnquotedPassword();
      throw;
    }
  }
  if (configuration.EndPoints.empty()) Fail("The Redis configuration names no end point");
  if (configuration.User && !configuration.Password) Fail("The Redis option 'user' needs a 'password'");
  return configuration;
}

}  // namespace VantorServer
