// The connections to the three MySQL databases (made on first use from the configuration's
// connection strings) and the statements on user credentials and login keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "data/mysql/MySqlConnection.h"
#include "host/logging/Logger.h"

namespace VantorServer {

class MySQLRepository {
 public:
  explicit MySQLRepository(LoggerPtr logger);
  MySQLRepository(const MySQLRepository&) = delete;
  MySQLRepository& operator=(const MySQLRepository&) = delete;

  // The connection objects, made on first use from ProgramState::Config's
  // ConnectionStrings:qx_user_db / qx_vantor_db / qx_game_db ("" when absent, which fails
  // the first statement on that object only). Kept for the repository's life; UserService
  // and WorldService run their own statements over them.
  MySqlConnection& UserDB();
  MySqlConnection& VantorDB();
  MySqlConnection& GameDB();

  // The account id of the name and password (above 0), or -1.
  boost::asio::awaitable<std::int64_t> ValidateUser(std::optional<std::string> userName,
                                                    std::optional<std::string> password);
  // The id of the new user_tb row, or -1 when the name is taken in account_tb or user_tb
  // (also when a registration of the same name wins a race between check and insert).
  boost::asio::awaitable<std::int64_t> RegisterUser(std::optional<std::string> userName,
                                                    std::optional<std::string> password,
                                                    std::optional<std::string> email);
  // Stores the key and its expiry (UTC) for the account, replacing an earlier one; returns
  // the statement's LAST_INSERT_ID().
  boost::asio::awaitable<std::int64_t> SetAuthKey(std::uint64_t accountUid, std::optional<std::string> authKey,
                                                  std::chrono::system_clock::time_point expires);
  // The account's key while it has not expired by the database server's UTC clock.
  boost::asio::awaitable<std::optional<std::string>> GetAuthKey(std::uint64_t accountUid);

 private:
  MySqlConnection& Connection(std::unique_ptr<MySqlConnection>& slot, const char* name);

  LoggerPtr logger_;
  std::mutex create_;  // guards the first-use creation of the three objects only
  std::unique_ptr<MySqlConnection> userDb_;
  std::unique_ptr<MySqlConnection> vantorDb_;
  std::unique_ptr<MySqlConnection> gameDb_;
};

}  // namespace VantorServer
