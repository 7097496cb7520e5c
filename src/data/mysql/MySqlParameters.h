// The named input parameters of one statement, in the order they were added. Each value
// travels to the server as a bound prepared-statement parameter, never as SQL text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace VantorServer {

struct MySqlParameter {
  using Null = std::monostate;
  // A text is sent with its exact bytes (NUL bytes included) whatever its length; the
  // date and time is UTC and is sent as a DATETIME with microseconds.
  using Value = std::variant<Null, std::string, std::int64_t, std::uint64_t, std::uint8_t,
                             std::chrono::system_clock::time_point>;

  std::string Name;  // without the "@"
  Value Data;
};

class MySqlParameters {
 public:
  // Names are given without "@" and matched case-sensitively against the @names of the
  // statement text; adding a name twice replaces the earlier value.
  MySqlParameters& AddText(std::string name, std::optional<std::string> value);  // none: NULL
  MySqlParameters& AddInt64(std::string name, std::optional<std::int64_t> value);  // none: NULL
  MySqlParameters& AddUInt64(std::string name, std::uint64_t value);
  MySqlParameters& AddUInt8(std::string name, std::uint8_t value);  // sent as one byte
  MySqlParameters& AddDateTime(std::string name, std::chrono::system_clock::time_point utc);

  // Index of the parameter called `name`, or -1.
  int Find(std::string_view name) const;
  const std::vector<MySqlParameter>& Items() const { return items_; }
  bool Empty() const { return items_.empty(); }

 private:
  MySqlParameters& Add(std::string name, MySqlParameter::Value value);

  std::vector<MySqlParameter> items_;
};

}  // namespace VantorServer
