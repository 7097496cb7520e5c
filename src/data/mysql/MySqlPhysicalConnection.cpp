#include "data/mysql/MySqlPhysicalConnection.h"

#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "data/mysql/MySqlCommandText.h"
#include "data/mysql/MySqlException.h"
#include "data/mysql/MySqlParameterBinder.h"
#include "data/mysql/MySqlResultReader.h"
#include "data/mysql/MySqlSocketWatch.h"

// GCC sees the coroutine frames' allocation (Asio's recycling allocator) and release inlined
// into the coroutines below and takes them for a mismatched pair: a false alarm.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace VantorServer {
namespace {

constexpr const char* kStrictMode =
    "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'STRICT_ALL_TABLES')";

// The addresses to try, in order: the server's own when it is one, else what its name
// resolves to. The library would look a name up itself, blocking this thread; Asio's
// resolver does not.
boost::asio::awaitable<std::vector<std::string>> AddressesOf(const std::string& server) {
  boost::system::error_code notAnAddress;
  boost::asio::ip::make_address(server, notAnAddress);
  if (!notAnAddress) co_return std::vector<std::string>{server};
  boost::asio::ip::tcp::resolver resolver(co_await boost::asio::this_coro::executor);
  const auto [error, results] =
      co_await resolver.async_resolve(server, "", boost::asio::as_tuple(boost::asio::use_awaitable));
  if (error) throw MySqlException("Unknown server host '" + server + "' (" + error.message() + ")", 2005, "HY000");
  std::vector<std::string> addresses;
  for (const auto& entry : results) {
    std::string address = entry.endpoint().address().to_string();
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(std::move(address));
    }
  }
  co_return addresses;
}

}  // namespace

MySqlPhysicalConnection::MySqlPhysicalConnection()
    : binder_(std::make_unique<MySqlParameterBinder>(handle_)), reader_(std::make_unique<MySqlResultReader>(handle_)) {}

void MySqlPhysicalConnection::InitialiseLibrary() {
  // mysql_library_init is not thread-safe and must run before the library is used.
  static std::once_flag once;
  std::call_once(once, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) {
      throw MySqlException("The MySQL client library could not be initialised");
    }
  });
}

boost::asio::awaitable<std::unique_ptr<MySqlPhysicalConnection>> MySqlPhysicalConnection::Open(
    const MySqlConnectionString& settings) {
  if (settings.Server.empty()) {
    throw MySqlException("Unable to connect: the connection string names no server");
  }
  InitialiseLibrary();
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  MySqlSocketWatch::Deadline deadline;
  if (settings.ConnectionTimeoutSeconds > 0) {
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings.ConnectionTimeoutSeconds);
  }

  const std::vector<std::string> addresses = co_await AddressesOf(settings.Server);
  std::optional<MySqlException> failure;
  for (const std::string& address : addresses) {
    std::unique_ptr<MySqlPhysicalConnection> connection(new MySqlPhysicalConnection());
    MySqlSocketWatch watch(executor, connection->handle_, deadline, true);
    if (co_await connection->Connect(address, settings, watch)) co_return connection;
    MYSQL* const mysql = connection->handle_.Get();
    const unsigned number = mysql_errno(mysql);
    failure.emplace(mysql_error(mysql), number, mysql_sqlstate(mysql));
    // Only a refused or unreachable address lets the next address of the name be tried.
    if (number != 2002 && number != 2003) break;
  }
  if (!failure) failure.emplace("Unable to connect: '" + settings.Server + "' names no address", 2005, "HY000");
  throw *failure;
}

boost::asio::awaitable<bool> MySqlPhysicalConnection::Connect(const std::string& address,
                                                              const MySqlConnectionString& settings,
                                                              MySqlSocketWatch& watch) {
  MYSQL* const mysql = handle_.Get();
  // Every option below is set on purpose:
  // - driven through the non-blocking API: no call of this handle ever waits on its socket;
  mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr);
  // - TCP also for "localhost", which the library would otherwise take for its unix socket;
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  // - a connect time-out so that a down or silent server fails the statement instead of
  //   hanging it (our own deadline also bounds the handshake); no read or write time-out,
  //   since statements have no time limit;
  if (settings.ConnectionTimeoutSeconds > 0) {
    unsigned timeout = settings.ConnectionTimeoutSeconds;
    mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  }
  // - no silent reconnect: it would lose the session variables and prepared statements
  //   that a statement in flight relies on; a lost connection is dropped by the pool;
  my_bool reconnect = 0;
  mysql_optionsv(mysql, MYSQL_OPT_RECONNECT, &reconnect);
  // - texts are UTF-8 of every plane (names with emoji and the like);
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // - the server may never ask this process for a local file;
  my_bool localInfile = 0;
  mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &localInfile);
  // - strict mode whatever the server's default: a text longer than its column is refused
  //   with an error instead of being stored cut short (a cut user name could collide with
  //   another); the server's other modes are kept.
  mysql_optionsv(mysql, MYSQL_INIT_COMMAND, kStrictMode);

  MYSQL* connected = nullptr;
  const int status = mysql_real_connect_start(
      &connected, mysql, address.c_str(), settings.UserId.c_str(), settings.Password.c_str(),
      settings.Database.empty() ? nullptr : settings.Database.c_str(), settings.Port, nullptr, CLIENT_MULTI_RESULTS);
  if (status != 0) {
    co_await watch.Finish(status, [&](int ready) { return mysql_real_connect_cont(&connected, mysql, ready); });
  }
  if (!connected) handle_.MarkUnusable();
  co_return connected != nullptr;
}

MySqlPhysicalConnection::~MySqlPhysicalConnection() {
  registered_.Unregister();  // before the socket closes
  handle_.Close();
  CloseStatements();
}

void MySqlPhysicalConnection::CloseStatements() {
  for (auto& [sql, statement] : order_) mysql_stmt_close(statement);
  statements_.clear();
  order_.clear();
  if (preparing_) mysql_stmt_close(std::exchange(preparing_, nullptr));
}

MySqlPhysicalConnection::Watch MySqlPhysicalConnection::WatchedFrom(const boost::asio::execution_context& context) const {
  const boost::asio::execution_context* registered = registered_.RegisteredContext();
  if (!registered) return Watch::Nowhere;
  return registered == &context ? Watch::Here : Watch::Elsewhere;
}

bool MySqlPhysicalConnection::LooksAlive() const {
  if (!handle_.Get() || !Usable()) return false;
  pollfd watch{};
  watch.fd = handle_.Socket();
  watch.events = POLLIN | POLLRDHUP;
  // An idle connection has nothing to read: anything readable is the server's farewell
  // (end of stream, or an error packet before it closes).
  const int ready = poll(&watch, 1, 0);
  return ready == 0;
}

boost::asio::awaitable<MySqlResultSet> MySqlPhysicalConnection::Execute(std::string_view batch,
                                                                        const MySqlParameters& parameters,
                                                                        bool allowUserVariables) {
  // The text is checked whole before anything reaches the server.
  const std::shared_ptr<const std::vector<MySqlCommandText::Statement>> statements =
      MySqlCommandText::PrepareCached(batch, parameters, allowUserVariables);
  if (statements->empty()) throw MySqlException("The command text holds no statement");

  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  MySqlSocketWatch watch(executor, handle_, registered_.RegisterWith(executor, handle_.Socket()));
  MySqlResultSet result;
  for (const MySqlCommandText::Statement& text : *statements) {
    MYSQL_STMT* const statement = co_await Prepared(text.Sql, watch);
    binder_->Bind(statement, parameters, text.ParameterIndexes);
    co_await Run(statement, watch);
    co_await reader_->ReadAll(statement, result, watch);
  }
  co_return result;
}

boost::asio::awaitable<MYSQL_STMT*> MySqlPhysicalConnection::Prepared(const std::string& sql,
                                                                      MySqlSocketWatch& watch) {
  if (auto found = statements_.find(sql); found != statements_.end()) {
    order_.splice(order_.begin(), order_, found->second);
    co_return found->second->second;
  }
  MYSQL_STMT* statement = mysql_stmt_init(handle_.Get());
  if (!statement) handle_.ThrowConnectionError("Creating a statement");
  // The connection's until the cache has it: should this coroutine be destroyed on the way
  // (abandoned at shutdown while the server does not answer), the statement is closed with
  // the connection, after its handle, so that closing it sends nothing.
  preparing_ = statement;
  int failed = 0;
  if (const int status = mysql_stmt_prepare_start(&failed, statement, sql.data(), static_cast<unsigned long>(sql.size()))) {
    co_await watch.Finish(status, [&](int ready) { return mysql_stmt_prepare_cont(&failed, statement, ready); });
  }
  if (failed != 0) {
    const unsigned number = mysql_stmt_errno(statement);
    const std::string message = mysql_stmt_error(statement);
    const std::string state = mysql_stmt_sqlstate(statement);
    preparing_ = nullptr;
    mysql_stmt_close(statement);  // never prepared on the server: nothing to send
    if (MySqlHandle::EndsConnection(number) || number == 0) handle_.MarkUnusable();
    throw MySqlException(number == 0 ? "Preparing a statement failed" : message, number, state);
  }
  if (order_.size() >= kStatementCacheSize) co_await Evict(watch);
  order_.emplace_front(sql, statement);
  statements_.emplace(order_.front().first, order_.begin());
  preparing_ = nullptr;
  co_return statement;
}

boost::asio::awaitable<void> MySqlPhysicalConnection::Evict(MySqlSocketWatch& watch) {
  // The least recently used statement, closed on the server too.
  MYSQL_STMT* const statement = order_.back().second;
  statements_.erase(order_.back().first);
  order_.pop_back();
  my_bool failed = 0;
  if (const int status = mysql_stmt_close_start(&failed, statement)) {
    co_await watch.Finish(status, [&](int ready) { return mysql_stmt_close_cont(&failed, statement, ready); });
  }
  if (failed) handle_.MarkUnusable();
}

boost::asio::awaitable<void> MySqlPhysicalConnection::Run(MYSQL_STMT* statement, MySqlSocketWatch& watch) {
  int failed = 0;
  if (const int status = mysql_stmt_execute_start(&failed, statement)) {
    co_await watch.Finish(status, [&](int ready) { return mysql_stmt_execute_cont(&failed, statement, ready); });
  }
  if (failed != 0) handle_.ThrowStatementError(statement, "Executing a statement");
}

}  // namespace VantorServer
