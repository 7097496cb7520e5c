/*
 * Turns parameter values into the MYSQL_BIND array that a prepared statement reads when it
 * executes. Bind checks the placeholder count, sizes the three buffers and lets Describe fill one
 * slot of each per placeholder. Numbers and texts are bound in place inside the caller's
 * parameters, while dates are first converted into times_.
 */
#include "data/mysql/MySqlParameterBinder.h"

#include <chrono>
#include <string>
#include <type_traits>

#include "data/mysql/MySqlException.h"

namespace VantorServer {
namespace {

MYSQL_TIME ToMySqlTime(std::chrono::system_clock::time_point utc) {
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: one
  // microsecond before the epoch becomes day -1 at 23:59:59.999999.
  const auto micros = floor<microseconds>(utc.time_since_epoch());
  const auto days = floor<std::chrono::days>(micros);
  const year_month_day date{sys_days{days}};
  const hh_mm_ss<microseconds> time{micros - days};
  MYSQL_TIME value{};
  value.year = static_cast<unsigned>(static_cast<int>(date.year()));
  value.month = static_cast<unsigned>(date.month());
  value.day = static_cast<unsigned>(date.day());
  value.hour = static_cast<unsigned>(time.hours().count());
  value.minute = static_cast<unsigned>(time.minutes().count());
  value.second = static_cast<unsigned>(time.seconds().count());
  value.second_part = static_cast<unsigned long>(time.subseconds().count());
  value.time_type = MYSQL_TIMESTAMP_DATETIME;
  return value;
}

}  // namespace

void MySqlParameterBinder::Bind(MYSQL_STMT* statement, const MySqlParameters& parameters,
                                const std::vector<int>& indexes) {
  const std::size_t count = indexes.size();
  // The library reads one MYSQL_BIND per placeholder, so a shorter array would be read past its
  // end.
  if (mysql_stmt_param_count(statement) != count) {
    throw MySqlException("The statement has " + std::to_string(mysql_stmt_param_count(statement)) +
                         " placeholders for " + std::to_string(count) + " parameters");
  }
  if (count == 0) return;
  // All three vectors get their final size before the loop, because Describe stores addresses of
  // their elements and later growth would leave those dangling. Assigning also wipes what the
  // previous statement left behind.
  binds_.assign(count, MYSQL_BIND{});
  lengths_.assign(count, 0);
  times_.assign(count, MYSQL_TIME{});
  for (std::size_t i = 0; i < count; ++i) {
    Describe(parameters.Items()[static_cast<std::size_t>(indexes[i])].Data, binds_[i], lengths_[i], times_[i]);
  }
  if (mysql_stmt_bind_param(statement, binds_.data()) != 0) handle_.ThrowStatementError(statement, "Binding parameters");
}

void MySqlParameterBinder::Describe(const MySqlParameter::Value& value, MYSQL_BIND& bind, unsigned long& length,
                                    MYSQL_TIME& time) {
  // The client library only reads parameter buffers; its API is not const-correct.
  std::visit(
      [&](const auto& held) {
        using V = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<V, MySqlParameter::Null>) {
          bind.buffer_type = MYSQL_TYPE_NULL;
        } else if constexpr (std::is_same_v<V, std::string>) {
          bind.buffer_type = MYSQL_TYPE_STRING;
          bind.buffer = const_cast<char*>(held.data());
          length = static_cast<unsigned long>(held.size());
          bind.buffer_length = length;
          // The explicit length lets a text contain NUL bytes; it points into lengths_, which
          // outlives this call.
          bind.length = &length;
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = const_cast<std::int64_t*>(&held);
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = const_cast<std::uint64_t*>(&held);
          // Without this flag, values from 2^63 up would be taken as negative:
          // 18446744073709551615 would arrive as -1.
          bind.is_unsigned = 1;
        } else if constexpr (std::is_same_v<V, std::uint8_t>) {
          bind.buffer_type = MYSQL_TYPE_TINY;
          bind.buffer = const_cast<std::uint8_t*>(&held);
          bind.is_unsigned = 1;
        } else {
          // The library cannot read a time_point, so the converted value needs a buffer that lasts
          // until execution.
          time = ToMySqlTime(held);
          bind.buffer_type = MYSQL_TYPE_DATETIME;
          bind.buffer = &time;
        }
      },
      value);
}

}  // namespace VantorServer
