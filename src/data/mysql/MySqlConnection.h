// A logical connection to one database ("connection object"): it takes a pooled physical
// connection for each statement and gives it back afterwards, and runs its statements one
// at a time, in the order they were asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/AsyncMutex.h"
#include "data/mysql/MySqlParameters.h"
#include "data/mysql/MySqlResultSet.h"
#include "data/mysql/RowMapper.h"

namespace VantorServer {

class MySqlPool;

class MySqlConnection {
 public:
  // Making the object neither parses the connection string nor connects: a bad or empty
  // string fails the first statement (MySqlException), not the construction.
  explicit MySqlConnection(std::string connectionString);
  ~MySqlConnection();
  MySqlConnection(const MySqlConnection&) = delete;
  MySqlConnection& operator=(const MySqlConnection&) = delete;

  const std::string& ConnectionString() const { return connectionString_; }

  // Runs `sql` (one statement, or a batch of statements separated by ";", all on one
  // physical connection in order) with `parameters` bound as prepared-statement parameters,
  // and returns the first result set that has columns (for "INSERT ...;SELECT
  // LAST_INSERT_ID();" and "CALL ...;SELECT ..." that of the SELECT). Every result of every
  // statement is drained. No time limit once connected. Errors: MySqlException with the
  // server's or the client library's number.
  //
  // Runs on the caller's executor through the client library's non-blocking API: no
  // thread is blocked and the caller resumes on its own executor. Statements on this
  // object wait for each other (FIFO); statements on different objects run in parallel. The object must outlive the awaited call.
  boost::asio::awaitable<MySqlResultSet> Query(std::string sql, MySqlParameters parameters = {});

  // The four ways of reading a result:
  // first row or none (first column; no row or NULL gives none)
  boost::asio::awaitable<std::optional<MySqlValue>> QueryFirstOrNone(std::string sql, MySqlParameters parameters = {});
  // exactly one row, its first column as a signed 64-bit number (NULL gives 0)
  boost::asio::awaitable<std::int64_t> QuerySingleInt64(std::string sql, MySqlParameters parameters = {});
  // scalar as an unsigned 64-bit number (no row, NULL, negative or non-numeric: error)
  boost::asio::awaitable<std::uint64_t> QueryScalarUInt64(std::string sql, MySqlParameters parameters = {});
  // all rows, each into a new record (an empty result gives an empty list); the mapper
  // must outlive the call (keep it static)
  template <class T>
  boost::asio::awaitable<std::vector<T>> QueryAll(std::string sql, MySqlParameters parameters,
                                                  const RowMapper<T>& mapper) {
    MySqlResultSet result = co_await Query(std::move(sql), std::move(parameters));
    co_return mapper.ReadAll(result);
  }
  // exactly one row, read into a record
  template <class T>
  boost::asio::awaitable<T> QuerySingle(std::string sql, MySqlParameters parameters, const RowMapper<T>& mapper) {
    MySqlResultSet result = co_await Query(std::move(sql), std::move(parameters));
    co_return mapper.ReadSingle(result);
  }

 private:
  const std::string connectionString_;
  AsyncMutex serial_;
  std::shared_ptr<MySqlPool> pool_;  // found on the first statement, under serial_
};

}  // namespace VantorServer
