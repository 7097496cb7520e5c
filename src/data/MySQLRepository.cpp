/*
 * Runs the credential and login-key statements over three lazily made connections. Login and
 * registration hash the password with the same helper, so stored and supplied passwords compare as
 * digests. Registration asks the vantor database, then the user database, and inserts only when
 * both leave the name free. Refusals come back as -1, while database errors other than a duplicate
 * key in the insert pass to the caller as exceptions.
 */
#include "data/MySQLRepository.h"

#include "data/Helpers.h"
#include "data/mysql/MySqlException.h"
#include "data/Statements.h"
#include "host/ProgramState.h"

namespace VantorServer {
namespace {

// Log lines are built by concatenation and passed without arguments, so that braces in a
// user name are printed as they are rather than read as placeholders.
std::string Text(const std::optional<std::string>& value) { return value.value_or(std::string()); }

}  // namespace

// The logger may be null, so every log call below tests it first.
MySQLRepository::MySQLRepository(LoggerPtr logger) : logger_(std::move(logger)) {}

// The lock covers both the test and the creation, so two first callers cannot each make an object.
// The reference stays valid after the lock is released because a filled slot is never replaced.
MySqlConnection& MySQLRepository::Connection(std::unique_ptr<MySqlConnection>& slot, const char* name) {
  std::lock_guard lock(create_);
  if (!slot) {
    std::optional<std::string> connectionString;
    // Read only when the slot is first filled. An object made while Config is still null keeps its
    // empty connection string for the repository's life, even if the configuration arrives later.
    if (ProgramState::Config) connectionString = GetConnectionString(*ProgramState::Config, name);
    slot = std::make_unique<MySqlConnection>(connectionString.value_or(std::string()));
  }
  return *slot;
}

MySqlConnection& MySQLRepository::UserDB() { return Connection(userDb_, "qx_user_db"); }
MySqlConnection& MySQLRepository::VantorDB() { return Connection(vantorDb_, "qx_vantor_db"); }
MySqlConnection& MySQLRepository::GameDB() { return Connection(gameDb_, "qx_game_db"); }

// The texts are taken by value so that the coroutine owns them while it is suspended; userName is
// needed again for the log line after the query.
boost::asio::awaitable<std::int64_t> MySQLRepository::ValidateUser(std::optional<std::string> userName,
                                                                   std::optional<std::string> password) {
  MySqlParameters parameters;
  parameters.AddText("username", userName).AddText("passwordHash", Helpers::Hash(password));
  const std::optional<MySqlValue> found =
      co_await UserDB().QueryFirstOrNone(std::string(Statements::kValidateUser), std::move(parameters));
  // No row counts as 0, and anything not above 0 ends as -1: a found 42 returns 42, while no row
  // returns -1.
  const std::int64_t accountUid = found ? found->ToInt64() : 0;
  if (accountUid > 0) {
    // The level is tested before the line is put together, so that logins do not pay for text
    // nobody prints.
    if (logger_ && logger_->IsEnabled(LogLevel::Trace)) {
      logger_->LogTrace("Validate User(" + Text(userName) + ") => OK (AccountUID: " + std::to_string(accountUid) + ")");
    }
    co_return accountUid;
  }
  if (logger_ && logger_->IsEnabled(LogLevel::Trace)) logger_->LogTrace("Validate User(" + Text(userName) + ") => FAIL");
  co_return -1;
}

boost::asio::awaitable<std::int64_t> MySQLRepository::RegisterUser(std::optional<std::string> userName,
                                                                   std::optional<std::string> password,
                                                                   std::optional<std::string> email) {
  const std::string passwordHash = Helpers::Hash(password);
  const std::string who = Text(userName) + ", " + Text(email);

  MySqlParameters nameOnly;
  nameOnly.AddText("username", userName);
  // The parameters are copied here, not moved, because the second check uses them again. The two
  // checks and the insert are separate statements, so a free name can still be taken in between.
  const std::optional<MySqlValue> inVantor =
      co_await VantorDB().QueryFirstOrNone(std::string(Statements::kAccountNameExists), nameOnly);
  if (inVantor && inVantor->ToInt64() > 0) {
    if (logger_) logger_->LogInformation("Register User(" + who + ") => FAIL: Account already exists in vantor_db");
    co_return -1;
  }

  const std::optional<MySqlValue> inUser =
      co_await UserDB().QueryFirstOrNone(std::string(Statements::kUserNameExists), nameOnly);
  std::optional<std::int64_t> existingUid;
  if (inUser) existingUid = inUser->ToInt64();
  if (existingUid && *existingUid > 0) {
    if (logger_) logger_->LogInformation("Register User(" + who + ") => FAIL: Account already exists in user_db");
    co_return -1;
  }

  MySqlParameters row;
  // Past the check above, the id is either absent, the usual case of a new name, or a found value
  // not above 0, and it goes into the insert as it is.
  row.AddInt64("accountUID", existingUid)
      .AddText("username", userName)
      .AddText("passwordHash", passwordHash)
      .AddText("email", email);
  std::int64_t accountUid = 0;
  bool taken = false;
  try {
    accountUid = co_await UserDB().QuerySingleInt64(std::string(Statements::kInsertUser), std::move(row));
  } catch (const MySqlException& e) {
    // Two registrations of one new name can both pass the checks; the unique key lets one
    // insert through and refuses the other, which is then a refusal like any taken name.
    if (e.ErrorNumber() != MySqlException::kDuplicateKey) throw;
    // Reached only for a duplicate key, since other errors have been rethrown. The refusal is then
    // logged and returned after the handler.
    taken = true;
  }
  if (taken) {
    if (logger_) logger_->LogInformation("Register User(" + who + ") => FAIL: Account already exists in user_db");
    co_return -1;
  }
  if (accountUid < 0) {
    if (logger_) logger_->LogInformation("Register User(" + who + ") => FAIL: Could not insert into user_db");
    co_return -1;
  }
  if (logger_) {
    logger_->LogInformation("Register User(" + Text(userName) + ") => SUCCESS: AccountUID: " +
                            std::to_string(accountUid));
  }
  co_return accountUid;
}

boost::asio::awaitable<std::int64_t> MySQLRepository::SetAuthKey(std::uint64_t accountUid,
                                                                 std::optional<std::string> authKey,
                                                                 std::chrono::system_clock::time_point expires) {
  MySqlParameters parameters;
  parameters.AddUInt64("accountUid", accountUid).AddText("authKey", std::move(authKey)).AddDateTime("expires", expires);
  const std::int64_t result =
      co_await GameDB().QuerySingleInt64(std::string(Statements::kSetAuthKey), std::move(parameters));
  if (logger_) {
    // The result only chooses the log line. It is returned unchanged and nothing is thrown for 0,
    // so the caller has to look at it.
    if (result <= 0) {
      logger_->LogTrace("Failed to Set Auth Key for {accountUid}", accountUid);
    } else {
      // Placeholders can be used here because the arguments are a number and a time, not text that
      // a user typed. The key itself is not logged.
      logger_->LogTrace("Set Auth Key for {accountUid}, expires on {expires}", accountUid, UtcTime{expires});
    }
  }
  co_return result;
}

boost::asio::awaitable<std::optional<std::string>> MySQLRepository::GetAuthKey(std::uint64_t accountUid) {
  MySqlParameters parameters;
  parameters.AddUInt64("accountUid", accountUid);
  const std::optional<MySqlValue> key =
      co_await GameDB().QueryFirstOrNone(std::string(Statements::kGetAuthKey), std::move(parameters));
  // An account without a key and one whose key has expired look the same to the caller.
  if (!key) co_return std::nullopt;
  co_return key->ToString();
}

}  // namespace VantorServer
