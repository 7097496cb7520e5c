#include "data/mysql/MySqlConnectionString.h"

#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "data/QuotedValue.h"
#include "data/mysql/MySqlException.h"
#include "host/TextHelpers.h"

namespace VantorServer {
namespace {

// Key spellings compare without case and without inner blanks, so "User ID", "UserID" and
// "user id" are one key.
std::string CanonicalKey(std::string_view key) {
  std::string canonical;
  for (char c : key) {
    if (IsAsciiWhiteSpace(c)) continue;
    canonical += ToLowerAscii(c);
  }
  return canonical;
}

enum class Key { Server, Port, Database, UserId, Password, AllowUserVariables, Pooling, MinPool, MaxPool, Timeout };

std::optional<Key> FindKey(const std::string& canonical) {
  struct Spelling {
    const char* Text;
    Key Which;
  };
  static constexpr Spelling kSpellings[] = {
      {"server", Key::Server},
      {"host", Key::Server},
      {"datasource", Key::Server},
      {"address", Key::Server},
      {"addr", Key::Server},
      {"networkaddress", Key::Server},
      {"port", Key::Port},
      {"database", Key::Database},
      {"initialcatalog", Key::Database},
      {"userid", Key::UserId},
      {"uid", Key::UserId},
      {"user", Key::UserId},
      {"username", Key::UserId},
      {"password", Key::Password},
      {"pwd", Key::Password},
      {"allowuservariables", Key::AllowUserVariables},
      {"pooling", Key::Pooling},
      {"minimumpoolsize", Key::MinPool},
      {"minpoolsize", Key::MinPool},
      {"maximumpoolsize", Key::MaxPool},
      {"maxpoolsize", Key::MaxPool},
      {"connectiontimeout", Key::Timeout},
      {"connecttimeout", Key::Timeout},
  };
  for (const auto& spelling : kSpellings) {
    if (canonical == spelling.Text) return spelling.Which;
  }
  return std::nullopt;
}

[[noreturn]] void Refuse(const std::string& message) { throw MySqlException("Connection string: " + message); }

bool ParseBool(std::string_view key, const std::string& value) {
  const std::string v = CanonicalKey(value);
  if (v == "true" || v == "yes" || v == "on" || v == "1") return true;
  if (v == "false" || v == "no" || v == "off" || v == "0") return false;
  Refuse("the value of '" + std::string(key) + "' is not a boolean: '" + value + "'");
}

std::uint64_t ParseUnsigned(std::string_view key, const std::string& value, std::uint64_t min, std::uint64_t max) {
  std::uint64_t number = 0;
  const char* begin = value.data();
  const char* end = value.data() + value.size();
  const auto [at, error] = std::from_chars(begin, end, number);
  if (value.empty() || error != std::errc() || at != end || number < min || number > max) {
    Refuse("the value of '" + std::string(key) + "' must be a whole number from " + std::to_string(min) + " to " +
           std::to_string(max) + ": '" + value + "'");
  }
  return number;
}

// One value: a quoted value runs to its closing quote (a doubled quote is one quote
// character) and may be followed by blanks only; an unquoted value runs to the next ";".
std::string ReadValue(std::string_view text, std::size_t& at, std::string_view key) {
  while (at < text.size() && IsAsciiWhiteSpace(text[at])) ++at;
  if (at < text.size() && (text[at] == '\'' || text[at] == '"')) {
    std::optional<std::string> value = ReadQuotedValue(text, at);
    if (!value) Refuse("the quoted value of '" + std::string(key) + "' has no closing quote");
    while (at < text.size() && IsAsciiWhiteSpace(text[at])) ++at;
    if (at < text.size() && text[at] != ';') Refuse("unexpected text after the quoted value of '" + std::string(key) + "'");
    if (at < text.size()) ++at;
    return *std::move(value);
  }
  const std::size_t end = text.find(';', at);
  const std::string_view raw = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
  at = end == std::string_view::npos ? text.size() : end + 1;
  return std::string(TrimAsciiWhiteSpace(raw));
}

// Reads the value of `key` from `at` and stores it; true when it was an unquoted, non-empty password.
bool ApplyItem(MySqlConnectionString& settings, std::string_view key, std::string_view text, std::size_t& at) {
  std::size_t first = at;
  while (first < text.size() && IsAsciiWhiteSpace(text[first])) ++first;
  const bool quoted = first < text.size() && (text[first] == '\'' || text[first] == '"');
  const std::string value = ReadValue(text, at, key);
  const std::optional<Key> which = FindKey(CanonicalKey(key));
  if (!which) Refuse("option '" + std::string(key) + "' is not supported");
  switch (*which) {
    case Key::Server: settings.Server = value; break;
    case Key::Port: settings.Port = static_cast<std::uint16_t>(ParseUnsigned(key, value, 1, 65535)); break;
    case Key::Database: settings.Database = value; break;
    case Key::UserId: settings.UserId = value; break;
    case Key::Password: settings.Password = value; return !quoted && !value.empty();
    case Key::AllowUserVariables: settings.AllowUserVariables = ParseBool(key, value); break;
    case Key::Pooling: settings.Pooling = ParseBool(key, value); break;
    case Key::MinPool:
      settings.MinimumPoolSize = static_cast<std::uint32_t>(ParseUnsigned(key, value, 0, 100000));
      break;
    case Key::MaxPool:
      settings.MaximumPoolSize = static_cast<std::uint32_t>(ParseUnsigned(key, value, 1, 100000));
      break;
    case Key::Timeout:
      // The client library takes whole seconds in an unsigned int; a day is more than anyone means.
      settings.ConnectionTimeoutSeconds = static_cast<std::uint32_t>(ParseUnsigned(key, value, 0, 86400));
      break;
  }
  return false;
}

// After an unquoted password, a ";" may have cut the password short, so a later item that
// does not read may be the rest of the secret: it is not shown.
[[noreturn]] void RefuseAfterUnquotedPassword() {
  Refuse("an item after an unquoted Password does not read (quote a password that holds a \";\": "
         "Password=\"...\")");
}

}  // namespace

MySqlConnectionString MySqlConnectionString::Parse(std::string_view text) {
  MySqlConnectionString settings;
  bool afterUnquotedPassword = false;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t equals = text.find('=', at);
    const std::size_t semicolon = text.find(';', at);
    if (semicolon != std::string_view::npos && (equals == std::string_view::npos || semicolon < equals)) {
      // The segment is not echoed: it may be the tail of a password that holds a ";".
      if (!TrimAsciiWhiteSpace(text.substr(at, semicolon - at)).empty()) {
        Refuse("a segment is not of the form key=value");
      }
      at = semicolon + 1;
      continue;
    }
    if (equals == std::string_view::npos) {
      if (!TrimAsciiWhiteSpace(text.substr(at)).empty()) Refuse("a segment is not of the form key=value");
      break;
    }
    const std::string_view key = TrimAsciiWhiteSpace(text.substr(at, equals - at));
    if (key.empty()) Refuse("a value has no key");
    at = equals + 1;
    try {
      const bool unquotedPassword = ApplyItem(settings, key, text, at);
      afterUnquotedPassword = afterUnquotedPassword || unquotedPassword;
    } catch (const MySqlException&) {
      if (afterUnquotedPassword) RefuseAfterUnquotedPassword();
      throw;
    }
  }
  if (settings.MinimumPoolSize > settings.MaximumPoolSize) {
    Refuse("Minimum Pool Size (" + std::to_string(settings.MinimumPoolSize) + ") is above Maximum Pool Size (" +
           std::to_string(settings.MaximumPoolSize) + ")");
  }
  return settings;
}

}  // namespace VantorServer
