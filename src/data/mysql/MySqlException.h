// The error that every failure of the MySQL client layer raises: a refused connection, a
// server error, a row-count or conversion error while reading a result.
#pragma once

#include <string>

#include "host/Exception.h"

namespace VantorServer {

class MySqlException : public Exception {
 public:
  // Errors found by this layer itself (row counts, conversions, connection-string syntax)
  // carry the number 0; server errors carry the server's number (1062 duplicate key, ...),
  // client-library errors theirs (2002 cannot connect, 2013 lost connection, ...).
  static constexpr unsigned kLayerError = 0;
  static constexpr unsigned kDuplicateKey = 1062;

  explicit MySqlException(const std::string& message, unsigned errorNumber = kLayerError,
                          std::string sqlState = {});

  unsigned ErrorNumber() const { return errorNumber_; }
  // Five characters ("23000"), empty for errors of this layer.
  const std::string& SqlState() const { return sqlState_; }

 private:
  unsigned errorNumber_;
  std::string sqlState_;
};

}  // namespace VantorServer
