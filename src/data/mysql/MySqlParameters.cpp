/*
 * Collects a statement's named values in a vector, with at most one entry per name. The typed
 * methods all go through Add, which uses Find to choose between replacing and appending. An absent
 * optional becomes the Null alternative.
 */
#include "data/mysql/MySqlParameters.h"

#include <utility>

namespace VantorServer {

MySqlParameters& MySqlParameters::Add(std::string name, MySqlParameter::Value value) {
  const int existing = Find(name);
  if (existing >= 0) {
    // Replacing in place keeps the entry's position, so adding a, b, a leaves a at index 0.
    items_[static_cast<std::size_t>(existing)].Data = std::move(value);
  } else {
    if (items_.empty()) items_.reserve(4);  // a statement rarely has more; saves regrowing
    items_.push_back(MySqlParameter{std::move(name), std::move(value)});
  }
  return *this;
}

MySqlParameters& MySqlParameters::AddText(std::string name, std::optional<std::string> value) {
  if (!value) return Add(std::move(name), MySqlParameter::Null{});
  return Add(std::move(name), std::move(*value));
}

MySqlParameters& MySqlParameters::AddInt64(std::string name, std::optional<std::int64_t> value) {
  if (!value) return Add(std::move(name), MySqlParameter::Null{});
  return Add(std::move(name), *value);
}

MySqlParameters& MySqlParameters::AddUInt64(std::string name, std::uint64_t value) {
  // The argument's exact type selects the variant alternative, and with it the wire type the
  // binder chooses.
  return Add(std::move(name), value);
}

MySqlParameters& MySqlParameters::AddUInt8(std::string name, std::uint8_t value) { return Add(std::move(name), value); }

MySqlParameters& MySqlParameters::AddDateTime(std::string name, std::chrono::system_clock::time_point utc) {
  return Add(std::move(name), utc);
}

int MySqlParameters::Find(std::string_view name) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].Name == name) return static_cast<int>(i);
  }
  // Zero is a valid index, so callers must test for a negative result.
  return -1;
}

}  // namespace VantorServer
