// The first result set (with columns) of a statement, read whole: its columns and rows, and
// the three single-value reading forms (first row or none, exactly one row, scalar).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/mysql/MySqlValue.h"

namespace VantorServer {

struct MySqlColumn {
  std::string Name;  // the column's alias as the server reports it
  int NativeType = 0;  // enum_field_types of the client library
  bool IsUnsigned = false;
};

class MySqlResultSet {
 public:
  using Row = std::vector<MySqlValue>;

  std::vector<MySqlColumn> Columns;
  std::vector<Row> Rows;
  // False when no statement of the text produced a result set with columns (INSERT alone).
  bool HasResultSet = false;

  // First row or none: the first column of the first row; no row, or NULL, gives none.
  std::optional<MySqlValue> FirstOrNone() const;
  // Exactly one row: no row or a second row throws MySqlException; the first column of the
  // row is returned (NULL included, which converts as the caller decides).
  const MySqlValue& SingleValue() const;
  // Exactly one row read as one signed 64-bit number; NULL gives 0.
  std::int64_t SingleInt64() const;
  // The one-row check alone, for readers of a whole row.
  const Row& SingleRow() const;
  // Scalar: the first column of the first row as an unsigned 64-bit number; no row, NULL,
  // a negative or non-numeric value throws MySqlException.
  std::uint64_t ScalarUInt64() const;
};

}  // namespace VantorServer
