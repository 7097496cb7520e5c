/*
 * Turns one stored configuration text into a string, an int or a bool. GetValueCore looks the key
 * up once, returns none when it has no value, and otherwise hands the text to ParseInt or
 * ParseBool according to the requested type. Both parsers report unusable text through
 * ThrowConversionFailure, which wraps the precise reason in a ConfigurationException naming the
 * key. GetValue in the header then takes the result out by its type, so the alternative stored
 * here must match the ValueType it asked for.
 */
#include "host/configuration/BindingExtensions.h"

#include <array>
#include <cstdint>
#include <exception>
#include <limits>

#include "host/ArgumentException.h"
#include "host/TextHelpers.h"
#include "host/configuration/ConfigurationException.h"
#include "host/FormatException.h"

namespace VantorServer {
namespace {

// These names appear only in failure messages; the optional forms report the same name as the
// plain ones.
constexpr std::string_view kInt32TypeName = "System.Int32";
constexpr std::string_view kBooleanTypeName = "System.Boolean";

// Being noreturn, it lets ParseBool end with this call and no return statement.
[[noreturn]] void ThrowConversionFailure(std::string_view path, std::string_view typeName, std::exception_ptr cause) {
  throw ConfigurationException("Failed to convert configuration value at '" + std::string(path) + "' to type '" +
                                   std::string(typeName) + "'.",
                               std::move(cause));
}

// The white space that integer texts may carry: tab, line feed, vertical tab, form feed,
// carriage return and blank.
bool IsIntegerWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the Unicode white space or NUL character that starts (or, with `fromEnd`,
// ends) the UTF-8 text; 0 when there is none.
std::size_t WhiteSpaceOrNulLength(std::string_view text, bool fromEnd) {
  // Only characters of two or three bytes are listed, since the single-byte ones are tested before
  // the search. A match gives the whole character's length, so trimming never leaves part of one
  // behind.
  static constexpr std::array<std::string_view, 19> kWide = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (text.empty()) return 0;
  const char edge = fromEnd ? text.back() : text.front();
  if (edge == '\0' || IsIntegerWhiteSpace(edge)) return 1;
  for (std::string_view wide : kWide) {
    if (fromEnd ? text.ends_with(wide) : text.starts_with(wide)) return wide.size();
  }
  return 0;
}

// Each pass removes one character, and an empty text measures 0, which ends both loops even when
// everything was blank.
std::string_view TrimWhiteSpaceAndNul(std::string_view text) {
  while (std::size_t length = WhiteSpaceOrNulLength(text, false)) text.remove_prefix(length);
  while (std::size_t length = WhiteSpaceOrNulLength(text, true)) text.remove_suffix(length);
  return text;
}

std::optional<bool> TryParseBoolWord(std::string_view text) {
  if (EqualsIgnoreAsciiCase(text, "true")) return true;
  if (EqualsIgnoreAsciiCase(text, "false")) return false;
  return std::nullopt;
}

}  // namespace

std::optional<BindingExtensions::Value> BindingExtensions::GetValueCore(const IConfiguration* configuration,
                                                                        ValueType type, std::string_view key) {
  if (!configuration) throw ArgumentNullException("configuration");
  std::optional<std::string> text = configuration->Get(key);
  if (!text) return std::nullopt;
  // Built in place: converting into a temporary variant makes g++ 12 warn of a string
  // that may be used uninitialized.
  std::optional<Value> value;
  // The nullable and plain forms convert alike; they differ only in what GetValue makes of a
  // missing key. An empty text is a value, so it reaches the parser and fails for numbers and
  // booleans instead of giving the default.
  switch (type) {
    case ValueType::String:
      value.emplace(std::in_place_type<std::string>, std::move(*text));
      break;
    case ValueType::NullableInt32:
      value.emplace(std::in_place_type<int>, ParseInt(*text, key));
      break;
    case ValueType::Boolean:
      value.emplace(std::in_place_type<bool>, ParseBool(*text, key));
      break;
    case ValueType::Int32:
      value.emplace(std::in_place_type<int>, ParseInt(*text, key));
      break;
    case ValueType::NullableBoolean:
      value.emplace(std::in_place_type<bool>, ParseBool(*text, key));
      break;
  }
  return value;
}

int BindingExtensions::ParseInt(std::string_view text, std::string_view path) {
  std::string_view rest = text;
  while (!rest.empty() && IsIntegerWhiteSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsIntegerWhiteSpace(rest.back())) rest.remove_suffix(1);
  bool negative = false;
  // Just one sign is removed, so "+-5" and "- 5" both fail the digit test below.
  if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // Starting from false for an empty rest rejects "", blanks alone and a sign alone.
  bool digitsOnly = !rest.empty();
  for (char c : rest) digitsOnly = digitsOnly && c >= '0' && c <= '9';
  if (!digitsOnly) {
    ThrowConversionFailure(
        path, kInt32TypeName,
        std::make_exception_ptr(FormatException("The input string '" + std::string(text) + "' was not in a correct format.")));
  }

  // Accumulated as a magnitude so that -2147483648 fits; leading zeros never overflow.
  constexpr std::int64_t kLimit = static_cast<std::int64_t>(std::numeric_limits<int>::max()) + 1;
  std::int64_t magnitude = 0;
  for (char c : rest) {
    magnitude = magnitude * 10 + (c - '0');
    // Stopping at the first excess keeps the 64-bit sum from overflowing, however many digits
    // follow.
    if (magnitude > kLimit) break;
  }
  // The negative side reaches one further: "-2147483648" equals kLimit and passes, while
  // "2147483648" exceeds kLimit - 1 and is refused.
  if (magnitude > (negative ? kLimit : kLimit - 1)) {
    ThrowConversionFailure(path, kInt32TypeName,
                           std::make_exception_ptr(OverflowException("Value was either too large or too small for an Int32.")));
  }
  // The sign is applied in 64 bits, before narrowing, because 2147483648 itself does not fit an
  // int.
  return static_cast<int>(negative ? -magnitude : magnitude);
}

bool BindingExtensions::ParseBool(std::string_view text, std::string_view path) {
  // The plain word is tried first, so trimming is done only for texts that do not match as they
  // stand, such as " True ".
  if (std::optional<bool> value = TryParseBoolWord(text)) return *value;
  if (std::optional<bool> value = TryParseBoolWord(TrimWhiteSpaceAndNul(text))) return *value;
  ThrowConversionFailure(
      path, kBooleanTypeName,
      std::make_exception_ptr(FormatException("String '" + std::string(text) + "' was not recognized as a valid Boolean.")));
}

}  // namespace VantorServer
