/*
 * Runs statements over physical connections borrowed from a pool. Query is the single path to the
 * server; the other readers await it and differ only in how they reduce its result set.
 */
#include "data/mysql/MySqlConnection.h"

#include "data/mysql/MySqlPool.h"

namespace VantorServer {

MySqlConnection::MySqlConnection(std::string connectionString) : connectionString_(std::move(connectionString)) {}

MySqlConnection::~MySqlConnection() = default;

boost::asio::awaitable<MySqlResultSet> MySqlConnection::Query(std::string sql, MySqlParameters parameters) {
  // Taken before pool_ is looked at, so two first statements cannot both set it. If the pool
  // look-up throws, pool_ stays empty and the next statement tries again.
  AsyncMutex::Guard guard = co_await serial_.Lock();
  // Take a physical connection, run the batch on it, give it back: all on this coroutine's
  // executor, without a hand-over to another thread.
  if (!pool_) pool_ = MySqlPool::ForConnectionString(connectionString_);
  // Declared after the guard and so destroyed before it: the lease ends before the next statement
  // waiting on this object can start.
  MySqlPool::Lease lease = co_await pool_->Acquire();
  co_return co_await lease->Execute(sql, parameters, pool_->Settings().AllowUserVariables);
}

boost::asio::awaitable<std::optional<MySqlValue>> MySqlConnection::QueryFirstOrNone(std::string sql,
                                                                                    MySqlParameters parameters) {
  MySqlResultSet result = co_await Query(std::move(sql), std::move(parameters));
  co_return result.FirstOrNone();
}

boost::asio::awaitable<std::int64_t> MySqlConnection::QuerySingleInt64(std::string sql, MySqlParameters parameters) {
  MySqlResultSet result = co_await Query(std::move(sql), std::move(parameters));
  // The row count is checked after the whole batch has run, so an error here does not undo it.
  co_return result.SingleInt64();
}

boost::asio::awaitable<std::uint64_t> MySqlConnection::QueryScalarUInt64(std::string sql,
                                                                         MySqlParameters parameters) {
  MySqlResultSet result = co_await Query(std::move(sql), std::move(parameters));
  co_return result.ScalarUInt64();
}

}  // namespace VantorServer
