/*
 * Handles login, registration and the lookup of login keys, answering the first two with
 * ready-made JSON text. Login checks the attempt limiter, validates the password through the
 * repository, then creates a key, stores it in the database and only afterwards remembers it in
 * memory. GetAuthKey tries that memory first and falls back to the database. The limiter and the
 * remembered logins are static, so all instances in the process share them.
 */
#include "data/UserService.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "data/MySQLRepository.h"
#include "data/Statements.h"
#include "data/WorldService.h"

namespace VantorServer {

LoginAttemptLimiter UserService::LoginAttempts;
// Keyed by account UID, so a new login of the same account takes the place of the earlier entry.
// It saves GetAuthKey a database read.
ConcurrentMap<std::uint64_t, LoginSuccess> UserService::LoginSuccesses;

namespace {

std::optional<std::string> AddressText(const std::optional<boost::asio::ip::address>& address) {
  if (!address) return std::nullopt;
  return address->to_string();
}

// A random (version 4) UUID in braces, lower case. The UUID library reseeded a generator of
// its own on every call, which cost more than the rest of a login's client work; OpenSSL's
// generator is asked for a block at a time instead, each thread drawing on its own block.
std::string NewLoginKey() {
  thread_local unsigned char block[512];
  // Starts as "all used", so that a thread's first call fills the block. One fill of 512 bytes
  // serves 32 keys of 16 bytes.
  thread_local std::size_t used = sizeof block;
  if (used == sizeof block) {
    // On failure `used` stays at the end of the block, so the next call asks for random bytes
    // again and does not use the old ones.
    if (RAND_bytes(block, sizeof block) != 1) throw std::runtime_error("No random bytes for a login key");
    used = 0;
  }
  unsigned char bytes[16];
  std::memcpy(bytes, block + used, sizeof bytes);
  // No byte serves twice.
  OPENSSL_cleanse(block + used, sizeof bytes);
  used += sizeof bytes;
  // Keeps the low four bits and sets the high ones: 0xAB becomes 0x4B, so the third group starts
  // with 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Sets the top two bits to 10: 0xFF becomes 0xBF. The fourth group therefore starts with 8, 9, a
  // or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  // 32 hex digits, 4 dashes and 2 braces. Filling with dashes first means that the loop only has
  // to step over their places.
  std::string key(38, '-');
  key.front() = '{';
  key.back() = '}';
  std::size_t at = 1;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // Bytes 0 to 3 fill positions 1 to 8, then `at` moves from 9 to 10 and leaves the dash at 9;
    // the others stay at 14, 19 and 24. The last digit lands at 36, just before the closing brace.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // the dashes stay
    key[at++] = kHex[bytes[i] >> 4];
    key[at++] = kHex[bytes[i] & 0x0F];
  }
  return key;
}

}  // namespace

const RowMapper<UserService::AccountLoginGetVantorModel>& UserService::AccountLoginGetVantorRows() {
  using Model = UserService::AccountLoginGetVantorModel;
  using Mapper = RowMapper<Model>;
  // Built once, on the first call, and then shared. The names are the column aliases of
  // Statements::kAccountLoginGetVantor, so a rename has to be made in both places.
  static const Mapper mapper{{
      Mapper::Member("AccountUID", &Model::AccountUID),
      Mapper::Member("AccountGrade", &Model::AccountGrade),
      Mapper::Member("BlockReason", &Model::BlockReason),
      Mapper::Member("BlockEndTime", &Model::BlockEndTime),
      Mapper::Member("Result", &Model::Result),
  }};
  return mapper;
}

UserService::UserService(std::shared_ptr<MySQLRepository> repository, std::shared_ptr<WorldService> worldService,
                         LoggerPtr logger)
    : repository_(std::move(repository)), worldService_(std::move(worldService)), logger_(std::move(logger)) {}

// The key goes into the JSON unescaped. That works because NewLoginKey makes only hex digits,
// dashes and braces; a key format with quotes or backslashes would need escaping.
std::string UserService::LoginSucceededText(std::int64_t accountUid, const std::string& loginKey) {
  return R"({"status":1,"return_code":"success","return_msg":"success","user_id":)" + std::to_string(accountUid) +
         R"(,"token":")" + loginKey + R"("})";
}

std::string UserService::RegisterSucceededText(std::int64_t accountUid) {
  return R"({"status":1,"return_code":"success","return_msg":"success","user_id":)" + std::to_string(accountUid) +
         "}";
}

boost::asio::awaitable<std::string> UserService::Login(std::string accountName, std::string password,
                                                       std::optional<boost::asio::ip::address> clientAddress) {
  const std::optional<std::string> ipAddress = AddressText(clientAddress);
  // The text is built only when it is written: a login's hot path.
  if (logger_->IsEnabled(LogLevel::Trace)) logger_->LogTrace("User Login(" + accountName + ") => PENDING");

  const std::optional<LoginAttempt> seen = LoginAttempts.TryGet(accountName);
  // Comes before the password check, so a blocked name costs no database call and is refused even
  // with the right password.
  if (seen && LoginAttemptLimiter::IsBlocked(*seen, LoginAttempts.Now())) {
    logger_->LogInformation("User Login({Username}, {ipAddress}) => Blocked - Too many attempts", accountName,
                            ipAddress);
    co_return std::string(kLoginBlockedText);
  }

  // The name is passed without a move because the limiter and the log still need it below; the
  // password is not used again.
  const std::int64_t accountUid = co_await repository_->ValidateUser(accountName, std::move(password));
  if (accountUid > 0) {
    const TimePoint expires = std::chrono::system_clock::now() + kLoginKeyLifetime;
    std::string loginKey = co_await GenerateToken(static_cast<std::uint64_t>(accountUid), expires);
    // Reached only once the key is stored: if GenerateToken throws, nothing is remembered and the
    // failure count stays. The same `expires` goes to the database and to memory, so both copies
    // of the key end together.
    LoginSuccesses.Put(static_cast<std::uint64_t>(accountUid), LoginSuccess{expires, loginKey, clientAddress});
    LoginAttempts.Remove(accountName);
    logger_->LogInformation("User Login({Username}, {ipAddress}) => OK (UserId: {AccountUid})", accountName,
                            ipAddress, accountUid);
    co_return LoginSucceededText(accountUid, loginKey);
  }

  // Only a rejected login counts. An exception from ValidateUser leaves the coroutine before this
  // line, so a database failure does not bring a user closer to being blocked. `seen` is the state
  // read before that call.
  LoginAttempts.CountFailure(accountName, seen);
  logger_->LogInformation("User Login({Username}, {ipAddress}) => FAILED", accountName, ipAddress);
  co_return std::string(kLoginFailedText);
}

boost::asio::awaitable<std::string> UserService::Register(std::string userName, std::string password,
                                                          std::string email) {
  logger_->LogTrace("User Register(" + userName + ", " + email + ") => PENDING");
  const std::int64_t accountUid = co_await repository_->RegisterUser(userName, std::move(password), email);
  // Zero or less means that no account was made; neither the log nor the reply gives the reason.
  if (accountUid <= 0) {
    logger_->LogInformation("User Register(" + userName + ", " + email + ") => FAILED");
    co_return std::string(kRegisterFailedText);
  }
  logger_->LogInformation("User Register(" + userName + ", " + email + ") => OK (UserId: " +
                          std::to_string(accountUid) + ")");
  co_return RegisterSucceededText(accountUid);
}

boost::asio::awaitable<std::string> UserService::GenerateToken(std::uint64_t accountUid, TimePoint expires) {
  std::string loginKey = NewLoginKey();
  // What the upsert returns says nothing about whether the key was stored; a failure throws.
  co_await worldService_->Repository().SetAuthKey(accountUid, loginKey, expires);
  co_return loginKey;
}

boost::asio::awaitable<std::optional<std::string>> UserService::GetAuthKey(
    std::uint64_t accountUid, std::optional<boost::asio::ip::address> address) {
  if (const std::optional<LoginSuccess> issued = LoginSuccesses.TryGet(accountUid)) {
    // Text forms, so that an IPv4 client and the same client seen as IPv4-mapped IPv6 differ.
    if (issued->Expires > std::chrono::system_clock::now() && issued->IPAddress && address &&
        issued->IPAddress->to_string() == address->to_string()) {
      co_return issued->AuthKey;
    }
  }
  // A miss above is no refusal: an account without an entry, an expired key and a missing or
  // different address all end in this read.
  co_return co_await worldService_->Repository().GetAuthKey(accountUid);
}

boost::asio::awaitable<std::uint64_t> UserService::GetUserUIDByAccountName(std::string accountName) {
  MySqlParameters parameters;
  parameters.AddText("accountName", std::move(accountName));
  bool failed = false;
  std::uint64_t accountUid = 0;
  try {
    accountUid = co_await repository_->VantorDB().QueryScalarUInt64(std::string(Statements::kAccountUidByName),
                                                                    std::move(parameters));
  } catch (const std::exception&) {
    // Catches more than the unknown name: a lost connection or any other std::exception also ends
    // as 0, so callers cannot tell these cases apart.
    failed = true;
  }
  if (failed) {
    // An unknown name is an error of the scalar read too; callers only see 0.
    std::cout << "MYSQLException \n" << std::flush;
    co_return 0;
  }
  co_return accountUid;
}

boost::asio::awaitable<UserService::AccountLoginGetVantorModel> UserService::AccountLoginGetVantor(
    std::string accountName, std::string sdkName, std::uint8_t accountType) {
  MySqlParameters parameters;
  // Only the three inputs are bound. The @_ names in the text are left out because the procedure
  // fills them on the server, and the batch's SELECT brings them back as the row mapped here.
  parameters.AddUInt8("accountType", accountType)
      .AddText("accountName", std::move(accountName))
      .AddText("sdkName", std::move(sdkName));
  co_return co_await repository_->VantorDB().QuerySingle(std::string(Statements::kAccountLoginGetVantor),
                                                         std::move(parameters), AccountLoginGetVantorRows());
}

}  // namespace VantorServer
