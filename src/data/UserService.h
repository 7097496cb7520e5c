// The account side of the server: login with failed-attempt limiting and login-key issue,
// registration, the key and account-id look-ups of the game-client server, and the
// stored-procedure call of world selection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "data/ConcurrentMap.h"
#include "data/LoginAttemptLimiter.h"
#include "data/LoginSuccess.h"
#include "data/mysql/RowMapper.h"
#include "host/logging/Logger.h"

namespace VantorServer {

class MySQLRepository;
class WorldService;

class UserService {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // The one row of the AccountLogin_Get_Vantor procedure.
  struct AccountLoginGetVantorModel {
    std::uint64_t AccountUID = 0;
    std::uint64_t AccountGrade = 0;
    std::uint64_t BlockReason = 0;
    std::uint64_t BlockEndTime = 0;
    std::int64_t Result = 0;
  };
  // How the procedure's row fills the model: columns by the model's field names.
  static const RowMapper<AccountLoginGetVantorModel>& AccountLoginGetVantorRows();

  static constexpr std::chrono::minutes kLoginKeyLifetime{1440};

  static constexpr std::string_view kLoginBlockedText =
      R"({"status":0,"return_code":"error","return_Msg":"Too many login attempts, pleas try again later."})";
  static constexpr std::string_view kLoginFailedText = R"({"status":0,"return_code":"error","return_Msg":"error"})";
  static constexpr std::string_view kRegisterFailedText =
      R"({"status":0,"return_code":"error","return_Msg":"error"})";

  // Shared by every instance for the life of the process: the HTTP login writes both, the
  // game-client server reads the issued keys.
  static LoginAttemptLimiter LoginAttempts;                      // by user name, case-sensitive
  static ConcurrentMap<std::uint64_t, LoginSuccess> LoginSuccesses;  // by account id

  // Login keys are stored and read over worldService's repository.
  UserService(std::shared_ptr<MySQLRepository> repository, std::shared_ptr<WorldService> worldService,
              LoggerPtr logger);
  UserService(const UserService&) = delete;
  UserService& operator=(const UserService&) = delete;

  // Checks the name and password and issues a login key; answers one of the JSON texts of
  // the HTTP login. `clientAddress` is the remote address of the HTTP request. Database
  // errors propagate and leave both maps unchanged.
  boost::asio::awaitable<std::string> Login(std::string accountName, std::string password,
                                            std::optional<boost::asio::ip::address> clientAddress);

  // Registers a new user; answers the JSON text of the HTTP registration.
  boost::asio::awaitable<std::string> Register(std::string userName, std::string password, std::string email);

  // Makes a new login key ("{" + GUID + "}", 38 characters) and stores it with its expiry
  // (UTC) in the game database.
  boost::asio::awaitable<std::string> GenerateToken(std::uint64_t accountUid, TimePoint expires);

  // The account's unexpired login key: the one issued by this process's HTTP login when
  // that login came from the same address, else the one in the game database.
  boost::asio::awaitable<std::optional<std::string>> GetAuthKey(std::uint64_t accountUid,
                                                                std::optional<boost::asio::ip::address> address);

  // The account id of the name; 0 when the name is unknown or on any database error (which
  // writes "MYSQLException " to the console).
  boost::asio::awaitable<std::uint64_t> GetUserUIDByAccountName(std::string accountName);

  boost::asio::awaitable<AccountLoginGetVantorModel> AccountLoginGetVantor(std::string accountName,
                                                                           std::string sdkName,
                                                                           std::uint8_t accountType);

  static std::string LoginSucceededText(std::int64_t accountUid, const std::string& loginKey);
  static std::string RegisterSucceededText(std::int64_t accountUid);

 private:
  std::shared_ptr<MySQLRepository> repository_;
  std::shared_ptr<WorldService> worldService_;
  LoggerPtr logger_;
};

}  // namespace VantorServer
