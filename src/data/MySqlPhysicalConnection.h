// One connection of the MySQL client library to the server (one MYSQL handle) with its
// cache of prepared statements. Blocking; used by one thread at a time.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "data/MySqlConnectionString.h"
#include "data/MySqlParameters.h"
#include "data/MySqlResultSet.h"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace VantorServer {

class MySqlPhysicalConnection {
 public:
  static constexpr std::size_t kStatementCacheSize = 64;

  // Once per process, before any thread uses the client library: the blocking pool calls it
  // before it starts its threads; a program may call it earlier at start-up.
  static void InitialiseLibrary();

  // Connects at once (TCP, utf8mb4, auto-reconnect off, the settings' connect time-out);
  // throws MySqlException when the server cannot be reached or refuses the login.
  explicit MySqlPhysicalConnection(const MySqlConnectionString& settings);
  ~MySqlPhysicalConnection();
  MySqlPhysicalConnection(const MySqlPhysicalConnection&) = delete;
  MySqlPhysicalConnection& operator=(const MySqlPhysicalConnection&) = delete;

  // Runs every statement of the batch in order and returns the first result set with
  // columns; see MySqlConnection::Query.
  MySqlResultSet Execute(std::string_view batch, const MySqlParameters& parameters, bool allowUserVariables);

  // False once a failure may have left the connection in an unknown state (lost
  // connection, a client-library error, an error while reading results): the pool then
  // drops it instead of handing it out again.
  bool Usable() const { return usable_; }

  // A cheap look at the socket, without a round trip: false when the server has closed
  // the connection (or sent something unasked) while it was idle in the pool.
  bool LooksAlive() const;

 private:
  MYSQL_STMT* Statement(const std::string& sql);
  void ReadResult(MYSQL_STMT* statement, MySqlResultSet& result);
  void ForgetStatements();
  [[noreturn]] void ThrowConnectionError(const char* what);
  [[noreturn]] void ThrowStatementError(MYSQL_STMT* statement, const char* what);

  MYSQL* mysql_ = nullptr;
  bool usable_ = true;
  // Prepared statements by SQL text, least recently used last.
  std::list<std::pair<std::string, MYSQL_STMT*>> order_;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, MYSQL_STMT*>>::iterator> statements_;
};

}  // namespace VantorServer
