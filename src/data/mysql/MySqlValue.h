// One value read from a result row, kept in the form the server sent it, with the
// conversions that fill record fields (range-checked; NULL and wrong kinds refused).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace VantorServer {

// A DATE, DATETIME, TIMESTAMP or TIME value as the server reports it (no time zone).
struct MySqlDateTime {
  unsigned Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
  unsigned long Microsecond = 0;
  bool Negative = false;  // TIME only
  bool operator==(const MySqlDateTime&) const = default;
};

class MySqlValue {
 public:
  enum class Kind { Null, Int64, UInt64, Double, Decimal, Text, Binary, DateTime };

  MySqlValue() = default;  // NULL
  static MySqlValue FromInt64(std::int64_t value);
  static MySqlValue FromUInt64(std::uint64_t value);
  static MySqlValue FromDouble(double value);
  static MySqlValue FromDecimal(std::string digits);  // the server's text form, "-12.50"
  static MySqlValue FromText(std::string text);
  static MySqlValue FromBinary(std::string bytes);
  static MySqlValue FromDateTime(MySqlDateTime value);

  Kind GetKind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }

  // Conversions throw MySqlException (number 0) for NULL, for a value outside the target's
  // range (a negative number into an unsigned target included) and for a value that is not
  // a number. Texts convert when they are an integer ("-12") or, like decimals, a decimal
  // number, which is rounded half to even into an integer target.
  std::int32_t ToInt32() const;
  std::uint32_t ToUInt32() const;
  std::int64_t ToInt64() const;
  std::uint64_t ToUInt64() const;
  double ToDouble() const;
  bool ToBool() const;  // a number: non-zero is true
  // Text and binary as their bytes, numbers in decimal (invariant form).
  std::string ToString() const;
  // DATETIME/TIMESTAMP/DATE read as UTC.
  std::chrono::system_clock::time_point ToTimePoint() const;

  // The stored form, for callers that look at the kind first.
  const std::string& Bytes() const;  // Decimal, Text, Binary
  const MySqlDateTime& DateTime() const;

 private:
  using Storage = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, MySqlDateTime>;
  template <class T>
  static MySqlValue Make(Kind kind, T value);

  Kind kind_ = Kind::Null;
  Storage storage_;
};

}  // namespace VantorServer
