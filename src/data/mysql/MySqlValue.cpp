#include "data/mysql/MySqlValue.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "data/mysql/MySqlException.h"
#include "host/TextHelpers.h"

namespace VantorServer {
namespace {

const char* KindName(MySqlValue::Kind kind) {
  switch (kind) {
    case MySqlValue::Kind::Null: return "NULL";
    case MySqlValue::Kind::Int64: return "a signed integer";
    case MySqlValue::Kind::UInt64: return "an unsigned integer";
    case MySqlValue::Kind::Double: return "a floating-point number";
    case MySqlValue::Kind::Decimal: return "a decimal";
    case MySqlValue::Kind::Text: return "a text";
    case MySqlValue::Kind::Binary: return "binary data";
    case MySqlValue::Kind::DateTime: return "a date and time";
  }
  return "a value";
}

[[noreturn]] void CannotConvert(MySqlValue::Kind kind, const char* target) {
  if (kind == MySqlValue::Kind::Null) throw MySqlException(std::string("NULL cannot be read as ") + target);
  throw MySqlException(std::string("Cannot convert ") + KindName(kind) + " to " + target);
}

[[noreturn]] void OutOfRange(const std::string& value, const char* target) {
  throw MySqlException("Value " + value + " is outside the range of " + target);
}

// An exact integer: sign and magnitude, so that every 64-bit value of either sign fits.
struct Integer {
  bool Negative = false;
  std::uint64_t Magnitude = 0;
  // When set, Magnitude is not the value, so this flag has to be tested first.
  bool TooLarge = false;  // beyond 64 bits of magnitude
};

// "[+-]digits" or, when decimals are allowed, "[+-]digits.digits" rounded half to even.
std::optional<Integer> ParseInteger(std::string_view text, bool allowFraction) {
  text = TrimSpacesTabsAndLineBreaks(text);
  Integer result;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    result.Negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::string_view whole = text;
  std::string_view fraction;
  if (const std::size_t dot = text.find('.'); dot != std::string_view::npos) {
    // Any dot refuses the text here, so even "12.0" is not an integer unless fractions are
    // allowed.
    if (!allowFraction) return std::nullopt;
    whole = text.substr(0, dot);
    fraction = text.substr(dot + 1);
  }
  // One side with digits is enough: "5." and ".5" pass, while an empty text, a lone sign and a
  // lone dot do not.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  // Both parts are checked in full before any arithmetic, so a long text with a stray letter
  // counts as not a number instead of too large.
  for (char c : whole) if (c < '0' || c > '9') return std::nullopt;
  for (char c : fraction) if (c < '0' || c > '9') return std::nullopt;
  for (char c : whole) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product could wrap. With 1844674407370955161 so far, a
    // digit 5 still fits and gives the 64-bit maximum, while a digit 6 is too large.
    if (result.Magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      result.TooLarge = true;
      return result;
    }
    result.Magnitude = result.Magnitude * 10 + digit;
  }
  if (!fraction.empty()) {
    const char first = fraction.front();
    const bool restNonZero = fraction.substr(1).find_first_not_of('0') != std::string_view::npos;
    // An exact half goes to the even neighbour: "2.5" gives 2, "3.5" gives 4, but "2.51" gives 3.
    // The sign plays no part, so "-2.5" gives -2.
    const bool up = first > '5' || (first == '5' && (restNonZero || (result.Magnitude & 1) != 0));
    if (up) {
      // Incrementing the maximum would wrap to 0.
      if (result.Magnitude == std::numeric_limits<std::uint64_t>::max()) {
        result.TooLarge = true;
        return result;
      }
      ++result.Magnitude;
    }
  }
  // "-0", or "-0.4" after rounding, becomes plain zero; with the sign kept, Narrow would refuse it
  // for unsigned targets.
  if (result.Magnitude == 0) result.Negative = false;
  return result;
}

std::string Describe(const Integer& value) {
  if (value.TooLarge) return "beyond 64 bits";
  return (value.Negative ? "-" : "") + std::to_string(value.Magnitude);
}

Integer AsInteger(MySqlValue::Kind kind, const MySqlValue& value, const char* target) {
  switch (kind) {
    case MySqlValue::Kind::Int64: {
      const std::int64_t v = value.ToInt64();
      Integer result;
      result.Negative = v < 0;
      // Negating the smallest signed value directly would overflow. Adding 1 first keeps it in
      // range: -9223372036854775808 becomes 9223372036854775807, and the final unsigned + 1
      // restores the magnitude.
      result.Magnitude = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
      return result;
    }
    case MySqlValue::Kind::UInt64:
      return Integer{false, value.ToUInt64(), false};
    case MySqlValue::Kind::Double: {
      const double d = std::nearbyint(value.ToDouble());  // the default rounding: half to even
      // NaN must stop here: it compares false with the limit below and would reach the integer
      // cast, which is undefined for it.
      if (!std::isfinite(d)) OutOfRange(std::to_string(value.ToDouble()), target);
      Integer result;
      result.Negative = d < 0;
      const double magnitude = std::fabs(d);
      // This is 2 to the 64th, the first double that no longer fits; casting it or anything larger
      // would be undefined.
      if (magnitude >= 18446744073709551616.0) {
        result.TooLarge = true;
      } else {
        result.Magnitude = static_cast<std::uint64_t>(magnitude);
      }
      return result;
    }
    case MySqlValue::Kind::Decimal:
    case MySqlValue::Kind::Text:
    case MySqlValue::Kind::Binary: {
      // Texts must be integers; only the server's decimals may carry a fraction.
      if (auto parsed = ParseInteger(value.Bytes(), kind == MySqlValue::Kind::Decimal)) return *parsed;
      throw MySqlException(std::string("Cannot convert ") + KindName(kind) + " that is not a number to " + target);
    }
    default:
      CannotConvert(kind, target);
  }
}

template <class T>
T Narrow(const Integer& value, const char* target) {
  if (value.TooLarge) OutOfRange(Describe(value), target);
  if (value.Negative) {
    if constexpr (std::is_unsigned_v<T>) {
      OutOfRange(Describe(value), target);
    } else {
      // The negative side reaches one further than the positive: for 32 bits the limit is
      // 2147483648 against 2147483647.
      const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
      if (value.Magnitude > limit) OutOfRange(Describe(value), target);
      // Magnitude is at least 1 here because AsInteger never marks zero as negative. Subtracting 1
      // before the cast keeps 9223372036854775808 within the signed range.
      return static_cast<T>(-static_cast<std::int64_t>(value.Magnitude - 1) - 1);
    }
  }
  if (value.Magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) OutOfRange(Describe(value), target);
  return static_cast<T>(value.Magnitude);
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  // Rounds down for negative years too, so yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468
  // gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// Each value is built in place: moving a whole variant that may hold a string draws false
// "may be used uninitialized" warnings from this compiler under the sanitizers.
template <class T>
MySqlValue MySqlValue::Make(Kind kind, T value) {
  MySqlValue result;
  result.kind_ = kind;
  // Decimal, Text and Binary all store a std::string, so only kind_ tells them apart.
  result.storage_.emplace<T>(std::move(value));
  return result;
}

MySqlValue MySqlValue::FromInt64(std::int64_t value) { return Make(Kind::Int64, value); }
MySqlValue MySqlValue::FromUInt64(std::uint64_t value) { return Make(Kind::UInt64, value); }
MySqlValue MySqlValue::FromDouble(double value) { return Make(Kind::Double, value); }
MySqlValue MySqlValue::FromDecimal(std::string digits) { return Make(Kind::Decimal, std::move(digits)); }
MySqlValue MySqlValue::FromText(std::string text) { return Make(Kind::Text, std::move(text)); }
MySqlValue MySqlValue::FromBinary(std::string bytes) { return Make(Kind::Binary, std::move(bytes)); }
MySqlValue MySqlValue::FromDateTime(MySqlDateTime value) { return Make(Kind::DateTime, value); }

std::int32_t MySqlValue::ToInt32() const {
  return Narrow<std::int32_t>(AsInteger(kind_, *this, "a signed 32-bit integer"), "a signed 32-bit integer");
}

std::uint32_t MySqlValue::ToUInt32() const {
  return Narrow<std::uint32_t>(AsInteger(kind_, *this, "an unsigned 32-bit integer"), "an unsigned 32-bit integer");
}

std::int64_t MySqlValue::ToInt64() const {
  // Besides being the short way, this ends the recursion: AsInteger calls back into ToInt64 for
  // this kind. ToUInt64 does the same for its own kind.
  if (kind_ == Kind::Int64) return std::get<std::int64_t>(storage_);
  return Narrow<std::int64_t>(AsInteger(kind_, *this, "a signed 64-bit integer"), "a signed 64-bit integer");
}

std::uint64_t MySqlValue::ToUInt64() const {
  if (kind_ == Kind::UInt64) return std::get<std::uint64_t>(storage_);
  return Narrow<std::uint64_t>(AsInteger(kind_, *this, "an unsigned 64-bit integer"), "an unsigned 64-bit integer");
}

double MySqlValue::ToDouble() const {
  switch (kind_) {
    case Kind::Double: return std::get<double>(storage_);
    case Kind::Int64: return static_cast<double>(std::get<std::int64_t>(storage_));
    case Kind::UInt64: return static_cast<double>(std::get<std::uint64_t>(storage_));
    case Kind::Decimal:
    case Kind::Text:
    case Kind::Binary: {
      const std::string_view text = TrimSpacesTabsAndLineBreaks(std::get<std::string>(storage_));
      double value = 0;
      const char* begin = text.data();
      // std::from_chars accepts a leading minus but no plus.
      if (!text.empty() && text.front() == '+') ++begin;
      const auto [at, error] = std::from_chars(begin, text.data() + text.size(), value);
      // The whole text must be consumed, so "12abc" is refused. An exponent is accepted here,
      // unlike for integer targets: "1e3" gives 1000.
      if (text.empty() || error != std::errc() || at != text.data() + text.size()) {
        throw MySqlException(std::string("Cannot convert ") + KindName(kind_) + " that is not a number to a double");
      }
      return value;
    }
    default: CannotConvert(kind_, "a double");
  }
}

bool MySqlValue::ToBool() const {
  // Only the two words are settled here; other texts go on to the integer path, where "1" is true,
  // "0" is false and "yes" throws.
  if (kind_ == Kind::Text || kind_ == Kind::Binary) {
    const std::string_view text = TrimSpacesTabsAndLineBreaks(std::get<std::string>(storage_));
    if (EqualsIgnoreAsciiCase(text, "true")) return true;
    if (EqualsIgnoreAsciiCase(text, "false")) return false;
  }
  // Compared unrounded, because AsInteger would turn 0.25 into 0.
  if (kind_ == Kind::Double) return ToDouble() != 0;
  const Integer value = AsInteger(kind_, *this, "a boolean");
  return value.TooLarge || value.Magnitude != 0;
}

std::string MySqlValue::ToString() const {
  switch (kind_) {
    case Kind::Decimal:
    case Kind::Text:
    case Kind::Binary: return std::get<std::string>(storage_);
    case Kind::Int64: return std::to_string(std::get<std::int64_t>(storage_));
    case Kind::UInt64: return std::to_string(std::get<std::uint64_t>(storage_));
    case Kind::Double: {
      char buffer[64];
      // Gives the shortest digits that read back as the same double, whatever the locale.
      const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, std::get<double>(storage_));
      (void)error;  // 64 bytes always hold the shortest form
      return std::string(buffer, end);
    }
    default: CannotConvert(kind_, "a text");
  }
}

std::chrono::system_clock::time_point MySqlValue::ToTimePoint() const {
  if (kind_ != Kind::DateTime) CannotConvert(kind_, "a date and time");
  const MySqlDateTime& t = std::get<MySqlDateTime>(storage_);
  // DaysFromCivil expects a real month number, so a zero month or day has to be refused before it.
  if (t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > 31 || t.Negative) {
    throw MySqlException("Cannot convert the date " + std::to_string(t.Year) + "-" + std::to_string(t.Month) + "-" +
                         std::to_string(t.Day) + " to a point in time");
  }
  const std::int64_t days = DaysFromCivil(t.Year, t.Month, t.Day);
  // Days before 1970 are negative and the time of day still counts forward: 1969-12-31 23:59:59 is
  // -86400 + 86399 = -1.
  const std::int64_t seconds = days * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(seconds) +
                                                                      std::chrono::microseconds(t.Microsecond)));
}

const std::string& MySqlValue::Bytes() const {
  // Succeeds for each kind stored as a string. The reference is into this value and must not
  // outlive it.
  if (const auto* text = std::get_if<std::string>(&storage_)) return *text;
  CannotConvert(kind_, "bytes");
}

const MySqlDateTime& MySqlValue::DateTime() const {
  if (const auto* value = std::get_if<MySqlDateTime>(&storage_)) return *value;
  CannotConvert(kind_, "a date and time");
}

}  // namespace VantorServer
