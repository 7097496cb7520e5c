/*
 * Drains the results of an executed statement through the client library's non-blocking calls and
 * turns the rows of one result into typed values. ReadAll loops over the results; for the one that
 * is kept, BindColumns points the library at reusable buffers, Store pulls the rows in, and each
 * fetch fills the buffers for FetchedRow to copy out. Binding has to come before fetching, and the
 * buffers must stay in place until the last row is copied, because every fetch overwrites them.
 */
#include "data/mysql/MySqlResultReader.h"

#include <algorithm>
#include <string>

// GCC sees the coroutine frames' allocation (Asio's recycling allocator) and release inlined
// into the coroutines below and takes them for a mismatched pair: a false alarm.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace VantorServer {
namespace {

// Bytes fetched per text column before the rest of a longer value is asked for.
constexpr unsigned long kInitialColumnBuffer = 256;

// MySQL gives BLOB and TEXT columns the same type codes; the character set number tells them
// apart, 63 being the binary set.
bool IsBinaryCharset(const MYSQL_FIELD& field) { return field.charsetnr == 63; }

}  // namespace

boost::asio::awaitable<void> MySqlResultReader::ReadAll(MYSQL_STMT* statement, MySqlResultSet& result,
                                                        MySqlSocketWatch& watch) {
  // Every result is read, or the connection could not take the next statement.
  for (;;) {
    // With an empty `result`, a CALL holding two SELECTs takes three passes: the first reads rows,
    // the second stores and drops them, and the third has no columns, after which Next answers
    // false.
    if (mysql_stmt_field_count(statement) > 0) {
      if (!result.HasResultSet) {
        co_await ReadRows(statement, result, watch);
      } else {
        co_await Store(statement, watch);  // off the wire, then dropped by Free
      }
      co_await Free(statement, watch);
    }
    const bool more = co_await Next(statement, watch);
    if (!more) break;
  }
  co_await Free(statement, watch);
}

boost::asio::awaitable<void> MySqlResultReader::ReadRows(MYSQL_STMT* statement, MySqlResultSet& result,
                                                         MySqlSocketWatch& watch) {
  try {
    BindColumns(statement, result);
    // All rows come off the wire in one go; fetching them afterwards is local.
    co_await Store(statement, watch);
    for (;;) {
      const int fetched = mysql_stmt_fetch(statement);
      if (fetched == MYSQL_NO_DATA) break;
      // MYSQL_DATA_TRUNCATED passes both checks on purpose: it is the normal outcome for a value
      // longer than its buffer, and FetchedBytes then asks for the whole of it.
      if (fetched == 1) handle_.ThrowStatementError(statement, "Fetching a row");
      result.Rows.push_back(FetchedRow(statement));
    }
  } catch (...) {
    // Until the rows have been read to the end, a failure leaves unread data on the wire.
    handle_.MarkUnusable();
    throw;
  }
}

void MySqlResultReader::BindColumns(MYSQL_STMT* statement, MySqlResultSet& result) {
  MYSQL_RES* metadata = mysql_stmt_result_metadata(statement);
  if (!metadata) handle_.ThrowStatementError(statement, "Reading result columns");
  const unsigned fieldCount = mysql_num_fields(metadata);
  const MYSQL_FIELD* fields = mysql_fetch_fields(metadata);

  result.HasResultSet = true;
  result.Columns.clear();
  // Reused: a text column's buffer keeps its room from the last result.
  columns_.resize(fieldCount);
  // Both vectors get their size before the loop, since Describe stores addresses of members of
  // columns_ in the binds, and growing it later could leave those pointing at freed memory.
  binds_.resize(fieldCount);
  result.Columns.reserve(fieldCount);
  for (unsigned i = 0; i < fieldCount; ++i) {
    result.Columns.push_back(MySqlColumn{std::string(fields[i].name, fields[i].name_length),
                                         static_cast<int>(fields[i].type), (fields[i].flags & UNSIGNED_FLAG) != 0});
    Describe(fields[i], columns_[i], binds_[i]);
  }
  mysql_free_result(metadata);
  if (mysql_stmt_bind_result(statement, binds_.data()) != 0) {
    handle_.ThrowStatementError(statement, "Binding result columns");
  }
}

void MySqlResultReader::Describe(const MYSQL_FIELD& field, ColumnBuffer& column, MYSQL_BIND& bind) {
  // Cleared first because binds_ is reused, and settings from an earlier result would otherwise
  // remain.
  bind = MYSQL_BIND{};
  column.IsUnsigned = (field.flags & UNSIGNED_FLAG) != 0;
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      column.Shape = ColumnBuffer::Form::Integer;
      // The library widens every integer type to 64 bits, so the same field receives a TINYINT and
      // a BIGINT.
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &column.Integer;
      bind.is_unsigned = column.IsUnsigned;
      break;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      column.Shape = ColumnBuffer::Form::Double;
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &column.Double;
      break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      column.Shape = ColumnBuffer::Form::Time;
      bind.buffer_type = field.type;
      bind.buffer = &column.Time;
      break;
    // Types not matched above are fetched as strings; a DECIMAL therefore arrives as its digits
    // and loses nothing to rounding in a double.
    default:
      column.Shape = ColumnBuffer::Form::Bytes;
      column.BytesKind = field.type == MYSQL_TYPE_DECIMAL || field.type == MYSQL_TYPE_NEWDECIMAL
                             ? MySqlValue::Kind::Decimal
                         : field.type == MYSQL_TYPE_BIT || IsBinaryCharset(field) ? MySqlValue::Kind::Binary
                                                                                   : MySqlValue::Kind::Text;
      column.Bytes.resize(kInitialColumnBuffer);
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = column.Bytes.data();
      bind.buffer_length = static_cast<unsigned long>(column.Bytes.size());
      break;
  }
  // Written by the library on each fetch. Length gets the value's full length even when the buffer
  // was too short, which FetchedBytes relies on.
  bind.length = &column.Length;
  bind.is_null = &column.IsNull;
  bind.error = &column.Error;
}

MySqlResultSet::Row MySqlResultReader::FetchedRow(MYSQL_STMT* statement) {
  MySqlResultSet::Row row;
  row.reserve(columns_.size());
  for (unsigned i = 0; i < columns_.size(); ++i) {
    const ColumnBuffer& column = columns_[i];
    // Checked before the buffers, which may still hold the previous row's value when this one is
    // NULL.
    if (column.IsNull) {
      row.emplace_back();
      continue;
    }
    switch (column.Shape) {
      case ColumnBuffer::Form::Integer:
        // An unsigned BIGINT of 18446744073709551615 sits in Integer as -1; the cast gives the
        // original value back.
        row.push_back(column.IsUnsigned ? MySqlValue::FromUInt64(static_cast<std::uint64_t>(column.Integer))
                                        : MySqlValue::FromInt64(column.Integer));
        break;
      case ColumnBuffer::Form::Double:
        row.push_back(MySqlValue::FromDouble(column.Double));
        break;
      case ColumnBuffer::Form::Time: {
        const MYSQL_TIME& t = column.Time;
        row.push_back(MySqlValue::FromDateTime(
            MySqlDateTime{t.year, t.month, t.day, t.hour, t.minute, t.second, t.second_part, t.neg != 0}));
        break;
      }
      case ColumnBuffer::Form::Bytes:
        switch (column.BytesKind) {
          case MySqlValue::Kind::Decimal: row.push_back(MySqlValue::FromDecimal(FetchedBytes(statement, i))); break;
          case MySqlValue::Kind::Binary: row.push_back(MySqlValue::FromBinary(FetchedBytes(statement, i))); break;
          default: row.push_back(MySqlValue::FromText(FetchedBytes(statement, i))); break;
        }
        break;
    }
  }
  return row;
}

std::string MySqlResultReader::FetchedBytes(MYSQL_STMT* statement, unsigned index) {
  const ColumnBuffer& column = columns_[index];
  // With the 256-byte buffer, a 200-byte value is copied straight out, while a 1000-byte one goes
  // on to a second fetch into a string of 1000 bytes.
  if (column.Length <= column.Bytes.size()) return std::string(column.Bytes.data(), column.Length);
  // Longer than the buffer: fetch the whole value of this column once more.
  std::string bytes(column.Length, '\0');
  unsigned long length = 0;
  MYSQL_BIND whole{};
  whole.buffer_type = MYSQL_TYPE_STRING;
  whole.buffer = bytes.data();
  whole.buffer_length = column.Length;
  whole.length = &length;
  // Offset 0 starts again at the first byte, so the part already in the column buffer is fetched
  // anew. The rows were stored beforehand, so this needs no wait on the socket.
  if (mysql_stmt_fetch_column(statement, &whole, index, 0) != 0) {
    handle_.ThrowStatementError(statement, "Fetching a long column");
  }
  bytes.resize(std::min(length, column.Length));
  return bytes;
}

boost::asio::awaitable<void> MySqlResultReader::Store(MYSQL_STMT* statement, MySqlSocketWatch& watch) {
  int failed = 0;
  // A zero status means the call finished at once. Otherwise the watch resumes it through the
  // lambda with the events that are ready; `failed` lives in the coroutine frame, so the library
  // can still write to it after a suspension.
  if (const int status = mysql_stmt_store_result_start(&failed, statement)) {
    co_await watch.Finish(status, [&](int ready) { return mysql_stmt_store_result_cont(&failed, statement, ready); });
  }
  if (failed != 0) {
    handle_.MarkUnusable();
    handle_.ThrowStatementError(statement, "Reading a result");
  }
}

boost::asio::awaitable<void> MySqlResultReader::Free(MYSQL_STMT* statement, MySqlSocketWatch& watch) {
  // A failure to free is found again by the next call on the connection.
  my_bool failed = 0;
  if (const int status = mysql_stmt_free_result_start(&failed, statement)) {
    co_await watch.Finish(status, [&](int ready) { return mysql_stmt_free_result_cont(&failed, statement, ready); });
  }
}

boost::asio::awaitable<bool> MySqlResultReader::Next(MYSQL_STMT* statement, MySqlSocketWatch& watch) {
  int next = 0;
  if (const int status = mysql_stmt_next_result_start(&next, statement)) {
    co_await watch.Finish(status, [&](int ready) { return mysql_stmt_next_result_cont(&next, statement, ready); });
  }
  // The library answers 0 when another result follows, -1 when there is none and a positive code
  // on an error, so -1 ends ReadAll's loop without throwing.
  if (next > 0) handle_.ThrowStatementError(statement, "Reading the next result");
  co_return next == 0;
}

}  // namespace VantorServer
