// Reads every result of one executed statement: the rows of the batch's first result set
// with columns into a MySqlResultSet, the rest drained so that the connection can take the
// next statement. Its column buffers are reused from statement to statement.
#pragma once

#include <vector>

#include <mysql.h>

#include <boost/asio/awaitable.hpp>

#include "data/mysql/MySqlHandle.h"
#include "data/mysql/MySqlResultSet.h"
#include "data/mysql/MySqlSocketWatch.h"

namespace VantorServer {

class MySqlResultReader {
 public:
  explicit MySqlResultReader(MySqlHandle& handle) : handle_(handle) {}

  // Every result of `statement` in order (a CALL sends one per SELECT inside it and a final
  // status); the first one with columns goes into `result` unless it holds one already.
  // Throws MySqlException; a failure half-way through a result marks the connection unusable.
  boost::asio::awaitable<void> ReadAll(MYSQL_STMT* statement, MySqlResultSet& result, MySqlSocketWatch& watch);

 private:
  // The receiving side of one result column.
  struct ColumnBuffer {
    enum class Form { Integer, Double, Time, Bytes } Shape = Form::Bytes;
    MySqlValue::Kind BytesKind = MySqlValue::Kind::Text;
    bool IsUnsigned = false;
    long long Integer = 0;
    double Double = 0;
    MYSQL_TIME Time{};
    std::vector<char> Bytes;
    unsigned long Length = 0;
    my_bool IsNull = 0;
    my_bool Error = 0;
  };

  // The current result's columns and rows into `result`.
  boost::asio::awaitable<void> ReadRows(MYSQL_STMT* statement, MySqlResultSet& result, MySqlSocketWatch& watch);
  // Binds a buffer for each column of the current result and names the columns in `result`.
  void BindColumns(MYSQL_STMT* statement, MySqlResultSet& result);
  MySqlResultSet::Row FetchedRow(MYSQL_STMT* statement);
  std::string FetchedBytes(MYSQL_STMT* statement, unsigned column);
  // The current result off the wire, into the library's buffers.
  boost::asio::awaitable<void> Store(MYSQL_STMT* statement, MySqlSocketWatch& watch);
  boost::asio::awaitable<void> Free(MYSQL_STMT* statement, MySqlSocketWatch& watch);
  // True when another result follows.
  boost::asio::awaitable<bool> Next(MYSQL_STMT* statement, MySqlSocketWatch& watch);

  static void Describe(const MYSQL_FIELD& field, ColumnBuffer& column, MYSQL_BIND& bind);

  MySqlHandle& handle_;
  std::vector<ColumnBuffer> columns_;
  std::vector<MYSQL_BIND> binds_;
};

}  // namespace VantorServer
