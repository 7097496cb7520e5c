/*
 * Reduces a result set already held in memory to one row or one value. SingleValue and SingleInt64
 * build on the exactly-one-row check of SingleRow, while FirstOrNone and ScalarUInt64 look at the
 * first row and ignore later ones.
 */
#include "data/mysql/MySqlResultSet.h"

#include "data/mysql/MySqlException.h"

namespace VantorServer {

std::optional<MySqlValue> MySqlResultSet::FirstOrNone() const {
  if (Rows.empty() || Rows.front().empty() || Rows.front().front().IsNull()) return std::nullopt;
  return Rows.front().front();
}

const MySqlResultSet::Row& MySqlResultSet::SingleRow() const {
  if (Rows.empty()) throw MySqlException("The query returned no row where exactly one was expected");
  if (Rows.size() > 1) throw MySqlException("The query returned more than one row where exactly one was expected");
  return Rows.front();
}

const MySqlValue& MySqlResultSet::SingleValue() const {
  const Row& row = SingleRow();
  if (row.empty()) throw MySqlException("The result has no columns");
  // The reference points into Rows, so it holds only while this object lives and Rows is left
  // unchanged.
  return row.front();
}

std::int64_t MySqlResultSet::SingleInt64() const {
  const MySqlValue& value = SingleValue();
  return value.IsNull() ? 0 : value.ToInt64();
}

std::uint64_t MySqlResultSet::ScalarUInt64() const {
  if (Rows.empty() || Rows.front().empty()) throw MySqlException("The scalar query returned no row");
  const MySqlValue& value = Rows.front().front();
  if (value.IsNull()) throw MySqlException("The scalar query returned NULL");
  return value.ToUInt64();
}

}  // namespace VantorServer
