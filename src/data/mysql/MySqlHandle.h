// One handle of the MySQL client library (MYSQL) and what its failures have told about the
// connection behind it: whether the pool may hand the connection out again.
#pragma once

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace VantorServer {

class MySqlHandle {
 public:
  // A fresh handle, not connected; throws MySqlException when the library has no memory.
  MySqlHandle();
  ~MySqlHandle() { Close(); }
  MySqlHandle(const MySqlHandle&) = delete;
  MySqlHandle& operator=(const MySqlHandle&) = delete;

  // Closes the connection; the server frees its statements, and the client library detaches
  // their handles, which can then be closed without a word on the wire.
  void Close();

  MYSQL* Get() const { return mysql_; }
  int Socket() const;

  // False once a failure may have left the connection in an unknown state (lost
  // connection, a client-library error, an error while reading results, a call of the
  // non-blocking API abandoned between its start and its end).
  bool Usable() const { return usable_ && !inCall_; }
  void MarkUnusable() { usable_ = false; }
  // Around one call of the non-blocking API, from its start to its end.
  void BeginCall() { inCall_ = true; }
  void EndCall() { inCall_ = false; }

  // Server errors after which the connection is gone even though the server sent them, and
  // every client-library error.
  static bool EndsConnection(unsigned errorNumber);

  // The handle's last error as a MySqlException (`what` "failed" when it holds none); the
  // connection is marked unusable when the error ends it.
  [[noreturn]] void ThrowConnectionError(const char* what);
  // The statement's last error, else the handle's.
  [[noreturn]] void ThrowStatementError(MYSQL_STMT* statement, const char* what);

 private:
  MYSQL* mysql_ = nullptr;
  bool usable_ = true;
  bool inCall_ = false;
};

}  // namespace VantorServer
