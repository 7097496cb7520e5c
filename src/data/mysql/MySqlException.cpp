/*
 * Keeps the error number and SQL state beside the message that the base Exception holds.
 */
#include "data/mysql/MySqlException.h"

#include <utility>

namespace VantorServer {

MySqlException::MySqlException(const std::string& message, unsigned errorNumber, std::string sqlState)
    : Exception(message), errorNumber_(errorNumber), sqlState_(std::move(sqlState)) {}

}  // namespace VantorServer
