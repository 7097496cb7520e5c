// One connection of the MySQL client library to the server (one MYSQL handle) with its
// cache of prepared statements. Driven without blocking from the caller's executor; one call at a time.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include "data/mysql/MySqlConnectionString.h"
#include "data/mysql/MySqlHandle.h"
#include "data/mysql/MySqlParameters.h"
#include "data/mysql/MySqlRegisteredSocket.h"
#include "data/mysql/MySqlResultSet.h"

namespace VantorServer {

class MySqlParameterBinder;
class MySqlResultReader;
class MySqlSocketWatch;

class MySqlPhysicalConnection {
 public:
  static constexpr std::size_t kStatementCacheSize = 64;

  // Once per process, before the client library is used; the first connect calls it, a
  // program may call it earlier at start-up.
  static void InitialiseLibrary();

  // Connects (TCP, utf8mb4, auto-reconnect off) on the awaiting coroutine's executor; the
  // whole connect, name look-up and handshake included, ends within the settings' connect
  // time-out. Throws MySqlException when the server cannot be reached or refuses the login.
  static boost::asio::awaitable<std::unique_ptr<MySqlPhysicalConnection>> Open(const MySqlConnectionString& settings);
  ~MySqlPhysicalConnection();
  MySqlPhysicalConnection(const MySqlPhysicalConnection&) = delete;
  MySqlPhysicalConnection& operator=(const MySqlPhysicalConnection&) = delete;

  // Runs every statement of the batch in order and returns the first result set with
  // columns; see MySqlConnection::Query. Waits for the socket on the awaiting coroutine's
  // executor; no call into the client library blocks. The arguments must outlive the call.
  boost::asio::awaitable<MySqlResultSet> Execute(std::string_view batch, const MySqlParameters& parameters,
                                                 bool allowUserVariables);

  // False once a failure may have left the connection in an unknown state (lost
  // connection, a client-library error, an error while reading results, a call abandoned
  // half-way): the pool then drops it instead of handing it out again.
  bool Usable() const { return handle_.Usable(); }

  // A cheap look at the socket, without a round trip: false when the server has closed
  // the connection (or sent something unasked) while it was idle in the pool.
  bool LooksAlive() const;

  // Where the socket is registered, seen from an io_context: with its reactor (a statement
  // run there needs no new registration), with none, or with another one's. A hint for
  // choosing among idle connections.
  enum class Watch { Here, Nowhere, Elsewhere };
  Watch WatchedFrom(const boost::asio::execution_context& context) const;

 private:
  using StatementList = std::list<std::pair<std::string, MYSQL_STMT*>>;

  MySqlPhysicalConnection();
  // Sets the handle's options and connects to `address` within `watch`'s deadline; false
  // when the connect failed (the handle holds the error).
  boost::asio::awaitable<bool> Connect(const std::string& address, const MySqlConnectionString& settings,
                                       MySqlSocketWatch& watch);
  // The prepared statement of `sql`, from the cache or prepared now.
  boost::asio::awaitable<MYSQL_STMT*> Prepared(const std::string& sql, MySqlSocketWatch& watch);
  boost::asio::awaitable<void> Evict(MySqlSocketWatch& watch);
  boost::asio::awaitable<void> Run(MYSQL_STMT* statement, MySqlSocketWatch& watch);
  void CloseStatements();

  MySqlHandle handle_;
  // The socket as the awaiting executor's reactor knows it, kept registered between
  // statements (one registration per executor, not one per statement).
  MySqlRegisteredSocket registered_;
  std::unique_ptr<MySqlParameterBinder> binder_;
  std::unique_ptr<MySqlResultReader> reader_;
  // Prepared statements by SQL text, least recently used last.
  StatementList order_;
  std::unordered_map<std::string_view, StatementList::iterator> statements_;
  // A statement being prepared, not yet in the cache.
  MYSQL_STMT* preparing_ = nullptr;
};

}  // namespace VantorServer
