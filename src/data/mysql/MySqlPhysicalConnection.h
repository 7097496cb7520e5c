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
#include "data/mysql/MySqlParameters.h"
#include "data/mysql/MySqlResultSet.h"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace VantorServer {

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
  bool Usable() const { return usable_ && !inCall_; }

  // A cheap look at the socket, without a round trip: false when the server has closed
  // the connection (or sent something unasked) while it was idle in the pool.
  bool LooksAlive() const;

  // Where the socket is kept registered, seen from an io_context: with its reactor (a
  // statement run there needs no new registration), with none, or with another one's.
  // A hint for choosing among idle connections.
  enum class Watch { Here, Nowhere, Elsewhere };
  Watch WatchedFrom(const boost::asio::execution_context& context) const;

 private:
  class SocketWatch;
  class KeptSocket;
  struct CallBuffers;

  MySqlPhysicalConnection();
  boost::asio::awaitable<MYSQL_STMT*> Statement(const std::string& sql, SocketWatch& watch);
  boost::asio::awaitable<void> ReadResult(MYSQL_STMT* statement, MySqlResultSet& result, SocketWatch& watch);
  void ForgetStatements();
  [[noreturn]] void ThrowConnectionError(const char* what);
  [[noreturn]] void ThrowStatementError(MYSQL_STMT* statement, const char* what);

  MYSQL* mysql_ = nullptr;
  // The socket as the awaiting executor's reactor knows it, kept registered between
  // statements (one registration per executor, not one per statement).
  std::unique_ptr<KeptSocket> kept_;
  // Parameter and column buffers, reused from call to call instead of allocated each time.
  std::unique_ptr<CallBuffers> buffers_;
  bool usable_ = true;
  // Set while a call of the client library's non-blocking API is between its start and its
  // end: a connection whose call was abandoned there is never used again.
  bool inCall_ = false;
  // Prepared statements by SQL text, least recently used last.
  std::list<std::pair<std::string, MYSQL_STMT*>> order_;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, MYSQL_STMT*>>::iterator> statements_;
};

}  // namespace VantorServer
