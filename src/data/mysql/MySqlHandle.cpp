/*
 * Owns one client-library handle and turns its last error into a MySqlException. Both throwing
 * methods ask EndsConnection about the error number first. They clear usable_ before throwing, so
 * whoever catches the error can already rely on Usable().
 */
#include "data/mysql/MySqlHandle.h"

#include <mysql.h>

#include <string>

#include "data/mysql/MySqlException.h"

namespace VantorServer {

MySqlHandle::MySqlHandle() : mysql_(mysql_init(nullptr)) {
  if (!mysql_) throw MySqlException("Out of memory while creating a MySQL connection");
}

void MySqlHandle::Close() {
  // A repeated call finds null and does nothing, so the destructor may follow an explicit Close.
  if (mysql_) mysql_close(mysql_);
  mysql_ = nullptr;
  usable_ = false;
}

int MySqlHandle::Socket() const { return static_cast<int>(mysql_get_socket(mysql_)); }

bool MySqlHandle::EndsConnection(unsigned errorNumber) {
  switch (errorNumber) {
    case 1053:  // server shutdown in progress
    case 1152:  // aborted connection
    case 1927:  // connection killed
    case 4031:  // disconnected for inactivity
      return true;
    default:
      return errorNumber >= 2000 && errorNumber < 3000;
  }
}

void MySqlHandle::ThrowConnectionError(const char* what) {
  const unsigned number = mysql_errno(mysql_);
  // A failure without an error number leaves the connection's state unknown, so it counts as lost.
  if (number == 0 || EndsConnection(number)) usable_ = false;
  if (number == 0) throw MySqlException(std::string(what) + " failed");
  throw MySqlException(mysql_error(mysql_), number, mysql_sqlstate(mysql_));
}

void MySqlHandle::ThrowStatementError(MYSQL_STMT* statement, const char* what) {
  const unsigned number = mysql_stmt_errno(statement);
  // Does not return, so number is nonzero below.
  if (number == 0) ThrowConnectionError(what);
  if (EndsConnection(number)) usable_ = false;
  throw MySqlException(mysql_stmt_error(statement), number, mysql_stmt_sqlstate(statement));
}

}  // namespace VantorServer
