/*
 * Runs statement batches for coroutines while the blocking part happens on other threads. Query
 * holds this connection's mutex from start to end, so its batches run one at a time; the worker
 * finds the shared pool, leases a physical connection for the batch and gives it back. The scalar
 * readers all go through Query and differ only in what they take from its result.
 */
#include "data/MySqlConnection.h"

#include "data/MySqlBlockingPool.h"
#include "data/MySqlPool.h"

namespace VantorServer {

MySqlConnection::MySqlConnection(std::string connectionString) : connectionString_(std::move(connectionString)) {}

MySqlConnection::~MySqlConnection() = default;

boost::asio::awaitable<MySqlResultSet> MySqlConnection::Query(std::string sql, MySqlParameters parameters) {
  AsyncMutex::Guard guard = co_await serial_.Lock();
  // The worker fills this local copy, which its lambda holds by reference; the frame outlives the
  // work because the coroutine stays suspended until then. If the work throws, pool_ keeps its old
  // value.
  std::shared_ptr<MySqlPool> pool = pool_;
  // Everything blocking, parsing the connection string on first use included, runs on the
  // blocking pool: take a physical connection, run the batch on it, give it back.
  auto work = [&pool, &sql, &parameters, connectionString = &connectionString_]() -> MySqlResultSet {
    if (!pool) pool = MySqlPool::ForConnectionString(*connectionString);
    // Leased for one batch only: the next call may get another physical connection, so session
    // state does not carry over.
    MySqlPool::Lease lease = pool->Acquire();
    return lease->Execute(sql, parameters, pool->Settings().AllowUserVariables);
  };
  MySqlResultSet result = co_await MySqlBlockingPool::Run<MySqlResultSet>(std::move(work));
  pool_ = pool;
  co_return result;
}

boost::asio::awaitable<std::optional<MySqlValue>> MySqlConnection::QueryFirstOrNone(std::string sql,
                                                                                    MySqlParameters parameters) {
  MySqlResultSet result = co_await Query(std::move(sql), std::move(parameters));
  co_return result.FirstOrNone();
}

boost::asio::awaitable<std::int64_t> MySqlConnection::QuerySingleInt64(std::string sql, MySqlParameters parameters) {
  MySqlResultSet result = co_await Query(std::move(sql), std::move(parameters));
  co_return result.SingleInt64();
}

boost::asio::awaitable<std::uint64_t> MySqlConnection::QueryScalarUInt64(std::string sql,
                                                                         MySqlParameters parameters) {
  MySqlResultSet result = co_await Query(std::move(sql), std::move(parameters));
  co_return result.ScalarUInt64();
}

}  // namespace VantorServer
