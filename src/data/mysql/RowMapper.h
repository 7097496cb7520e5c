// Reads result rows into records of type T by the column-name rule: a column whose
// normalised name equals a field's normalised name fills that field, other columns are
// ignored, and a field without a column keeps its default.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/mysql/ColumnName.h"
#include "data/mysql/MySqlException.h"
#include "data/mysql/MySqlResultSet.h"

namespace VantorServer {

template <class T>
class RowMapper {
 public:
  // Writes one converted column value into its field; throws MySqlException on NULL or a
  // failed conversion.
  using Setter = std::function<void(T&, const MySqlValue&)>;

  struct Field {
    std::string Name;
    Setter Set;
  };

  RowMapper() = default;
  explicit RowMapper(std::vector<Field> fields) {
    for (auto& field : fields) Add(std::move(field.Name), std::move(field.Set));
  }

  // A plain field described by its member pointer:
  //   RowMapper<Model>{{RowMapper<Model>::Member("AccountUID", &Model::AccountUID), ...}}
  // Supported member types: int32, uint32, int64, uint64, bool, double, std::string,
  // system_clock::time_point.
  template <class M>
  static Field Member(std::string name, M T::*member) {
    return Field{std::move(name), [member](T& record, const MySqlValue& value) {
                   record.*member = Convert<M>(value);
                 }};
  }

  void Add(std::string name, Setter set) {
    normalised_.push_back(NormaliseColumnName(name));
    fields_.push_back(Field{std::move(name), std::move(set)});
  }

  // For each column the index of its field, or -1; found once per result set.
  std::vector<int> Bind(const std::vector<MySqlColumn>& columns) const {
    std::vector<int> binding;
    binding.reserve(columns.size());
    for (const auto& column : columns) {
      const std::string name = NormaliseColumnName(column.Name);
      int found = -1;
      for (std::size_t i = 0; i < normalised_.size(); ++i) {
        if (normalised_[i] == name) {
          found = static_cast<int>(i);
          break;
        }
      }
      binding.push_back(found);
    }
    return binding;
  }

  // Columns are read left to right, so of two columns matching one field the later wins.
  T Read(const std::vector<MySqlColumn>& columns, const MySqlResultSet::Row& row,
         const std::vector<int>& binding) const {
    T record{};
    for (std::size_t c = 0; c < row.size() && c < binding.size(); ++c) {
      if (binding[c] < 0) continue;
      const MySqlValue& value = row[c];
      if (value.IsNull()) {
        throw MySqlException("Column '" + columns[c].Name + "' is NULL; field '" + fields_[binding[c]].Name +
                             "' cannot take NULL");
      }
      fields_[binding[c]].Set(record, value);
    }
    return record;
  }

  // All rows: one record per row, in row order; no row gives an empty list.
  std::vector<T> ReadAll(const MySqlResultSet& result) const {
    const std::vector<int> binding = Bind(result.Columns);
    std::vector<T> records;
    records.reserve(result.Rows.size());
    for (const auto& row : result.Rows) records.push_back(Read(result.Columns, row, binding));
    return records;
  }

  // Exactly one row, read into a record; no row or a second row throws MySqlException.
  T ReadSingle(const MySqlResultSet& result) const {
    const auto& row = result.SingleRow();
    return Read(result.Columns, row, Bind(result.Columns));
  }

  template <class M>
  static M Convert(const MySqlValue& value) {
    if constexpr (std::is_same_v<M, std::int32_t>) return value.ToInt32();
    else if constexpr (std::is_same_v<M, std::uint32_t>) return value.ToUInt32();
    else if constexpr (std::is_same_v<M, std::int64_t>) return value.ToInt64();
    else if constexpr (std::is_same_v<M, std::uint64_t>) return value.ToUInt64();
    else if constexpr (std::is_same_v<M, bool>) return value.ToBool();
    else if constexpr (std::is_same_v<M, double>) return value.ToDouble();
    else if constexpr (std::is_same_v<M, std::string>) return value.ToString();
    else if constexpr (std::is_same_v<M, std::chrono::system_clock::time_point>) return value.ToTimePoint();
    else static_assert(sizeof(M) == 0, "RowMapper: unsupported member type");
  }

 private:
  std::vector<Field> fields_;
  std::vector<std::string> normalised_;
};

}  // namespace VantorServer
