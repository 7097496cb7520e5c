// UserService and WorldService against the real test server: login, the failed-login limit,
// login keys in the map and in the game database, registration (also racing on one name),
// the account look-ups and the world and character lists.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <future>
#include <set>
#include <thread>

#include <boost/asio.hpp>

#include "data/MySQLRepository.h"
#include "data/RedisService.h"
#include "data/UserService.h"
#include "data/WorldService.h"
#include "integration/MySqlTestSupport.h"

namespace VantorServer {
namespace {

using boost::asio::ip::make_address;
using Testing::Await;
using Testing::ConnectionStringFor;
using namespace std::chrono_literals;

// Expected for a wrong password, an unknown name and a refused registration alike. The tests
// compare the whole text, so the differing capitals of return_code and return_Msg count.
constexpr const char* kFailedText = R"({"status":0,"return_code":"error","return_Msg":"error"})";
constexpr const char* kBlockedText =
    R"({"status":0,"return_code":"error","return_Msg":"Too many login attempts, pleas try again later."})";
// Shared by login and registration. It stops right before the id, so TakeNumber can go on from
// there; what follows the number tells the two answers apart.
constexpr std::string_view kSucceededPrefix = R"({"status":1,"return_code":"success","return_msg":"success","user_id":)";

// Key keeps its braces, as the database and the map hold it.
struct LoginAnswer {
  std::int64_t AccountUid = 0;
  std::string Key;
};

// Reads the decimal number at the front of `text` and drops it; none without a digit.
std::optional<std::int64_t> TakeNumber(std::string_view& text) {
  // At most 18 digits are taken, because any 18-digit number fits in 64 bits and stoll cannot
  // overflow. Of a longer number the remaining digits stay in the text, and the callers' next
  // check then refuses it.
  std::size_t digits = 0;
  while (digits < text.size() && digits < 18 && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  const std::int64_t value = std::stoll(std::string(text.substr(0, digits)));
  text.remove_prefix(digits);
  return value;
}

// "{" + 8-4-4-4-12 lower-case hexadecimal digits + "}".
bool IsLoginKey(std::string_view key) {
  // 38 is 32 digits, 4 dashes and 2 braces.
  if (key.size() != 38 || key.front() != '{' || key.back() != '}') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    // The brace takes index 0, so the first dash stands at 1 + 8 = 9 and the next ones at 14, 19
    // and 24. The last group fills 25 to 36, before the closing brace at 37.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    const char c = key[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The id and key of a login-succeeded text; none for any other text.
std::optional<LoginAnswer> ParseLogin(std::string_view text) {
  if (!text.starts_with(kSucceededPrefix)) return std::nullopt;
  text.remove_prefix(kSucceededPrefix.size());
  const auto id = TakeNumber(text);
  constexpr std::string_view kTokenPrefix = R"(,"token":")";
  // Behind the id the text must read ,"token":"{...}"} to its end. Cutting the prefix and the last
  // two characters, a quote and a brace, leaves the key in its own braces for IsLoginKey.
  if (!id || !text.starts_with(kTokenPrefix) || !text.ends_with(R"("})")) return std::nullopt;
  text.remove_prefix(kTokenPrefix.size());
  text.remove_suffix(2);
  if (!IsLoginKey(text)) return std::nullopt;
  return LoginAnswer{*id, std::string(text)};
}

// The id of a registration-succeeded text; none for any other text.
std::optional<std::int64_t> ParseRegister(std::string_view text) {
  if (!text.starts_with(kSucceededPrefix)) return std::nullopt;
  text.remove_prefix(kSucceededPrefix.size());
  const auto id = TakeNumber(text);
  // Only the closing brace may follow the id, so a login answer with its token is not taken for a
  // registration.
  if (!id || text != "}") return std::nullopt;
  return id;
}

// The line with its arguments filled in. Tests compare it beside the raw template, which shows
// that values were passed as arguments and not pasted into the text.
std::string Render(const Testing::CapturingLogger::Entry& entry) {
  return RenderTemplate(entry.Template, entry.Args);
}

// Runs the services on the suite's private databases. UserService keeps its attempt records and
// issued keys in static members, which outlive a test, so the fixture clears the keys, resets the
// limiter's clock and gives each test its own names.
class UserServiceTest : public Testing::PrivateDatabaseTest {
 protected:
  static void SetUpTestSuite() {
    PrivateDatabaseTest::SetUpTestSuite();
    if (!databases_) return;
    // Config is global to the process. The suite keeps the old one here and puts it back at its
    // end, so later suites do not see these connection strings.
    previousConfig_ = ProgramState::Config;
    auto values = ConnectionStrings();
    values.emplace_back("ConnectionStrings:redis",
                        Testing::Env("VANTOR_TEST_REDIS_HOST") + ":" + Testing::Env("VANTOR_TEST_REDIS_PORT"));
    ProgramState::Config = std::make_shared<Testing::FixedConfiguration>(std::move(values));
  }
  static void TearDownTestSuite() {
    ProgramState::Config = previousConfig_;
    PrivateDatabaseTest::TearDownTestSuite();
  }

  void SetUp() override {
    PrivateDatabaseTest::SetUp();
    // A fatal assertion in the base leaves only the base's SetUp, so without this check the rest
    // would run on a broken fixture.
    if (HasFatalFailure()) return;
    // Keys issued by an earlier test would otherwise still be there and upset the tests that
    // expect a count of 0.
    UserService::LoginSuccesses.Clear();
    service_ = MakeService(logger_);
  }
  // The clock set by UseLimiterClock reads a local variable of the test, which is gone afterwards;
  // the next test must not call it.
  void TearDown() override { UserService::LoginAttempts.SetClock(LoginAttemptLimiter::SystemNow); }

  // As the container builds one: a repository of its own, and a WorldService over another.
  static std::shared_ptr<UserService> MakeService(std::shared_ptr<Testing::CapturingLogger> logger) {
    // The null stands where WorldServiceTest passes a RedisService; the user tests run without
    // one.
    auto world = std::make_shared<WorldService>(std::make_shared<MySQLRepository>(logger), nullptr, logger);
    return std::make_shared<UserService>(std::make_shared<MySQLRepository>(logger), world, logger);
  }

  // A name no other test of this run uses, so that the process-wide attempt records of one
  // test never meet another's.
  static std::string UniqueName(const std::string& base) {
    // Counts across all tests of the process: a first call with "alice" gives "alice_1", and a
    // following one with "bob" gives "bob_2".
    static int counter = 0;
    return base + "_" + std::to_string(++counter);
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // registration the test goes on with id 0.
  std::int64_t RegisterUser(const std::string& name, const std::string& password) {
    const std::string text = Await(service_->Register(name, password, name + "@example.com"));
    const auto id = ParseRegister(text);
    EXPECT_TRUE(id) << text;
    return id.value_or(0);
  }

  // The log lines that tests expect contain the default address, so changing it here breaks them.
  std::string Login(const std::string& name, const std::string& password, const char* address = "10.1.2.3") {
    return Await(service_->Login(name, password, make_address(address)));
  }

  // Moves the limiter's idea of now; the keys' expiry keeps the real clock.
  void UseLimiterClock(std::chrono::system_clock::time_point* now) {
    // The pointer is copied, not the time, so a test moves the clock by changing its own variable,
    // which must live as long as the clock is in use.
    UserService::LoginAttempts.SetClock([now] { return *now; });
  }

  // None when no key was stored for the account, which is how a test sees that a refused login
  // left nothing behind.
  std::optional<std::string> StoredKey(std::int64_t accountUid) {
    return databases_->Admin().Scalar("SELECT AuthKey FROM `" + databases_->Game +
                                      "`.account_auth_tb WHERE AccountUID = " + std::to_string(accountUid));
  }

  // A service whose databases do not answer: any statement it runs fails.
  std::shared_ptr<UserService> ServiceWithDatabaseDown() {
    auto saved = ProgramState::Config;
    // Swaps the global configuration for a moment, with every database pointing at a local port
    // where no server is expected.
    ProgramState::Config = std::make_shared<Testing::FixedConfiguration>(std::vector<std::pair<std::string, std::string>>{
        {"ConnectionStrings:qx_user_db", "Server=127.0.0.1;Port=1;User ID=x;Connection Timeout=2"},
        {"ConnectionStrings:qx_vantor_db", "Server=127.0.0.1;Port=1;User ID=x;Connection Timeout=2"},
        {"ConnectionStrings:qx_game_db", "Server=127.0.0.1;Port=1;User ID=x;Connection Timeout=2"},
    });
    auto userRepository = std::make_shared<MySQLRepository>(logger_);
    auto worldRepository = std::make_shared<MySQLRepository>(logger_);
    // Connection objects take their connection string when first asked for.
    userRepository->UserDB();
    // Asking for each connection now ties it to the dead address. One first asked for after the
    // swap back would get the working string and reach the real server.
    userRepository->VantorDB();
    worldRepository->GameDB();
    // Put back before returning, since the fixture's own services and later tests need the working
    // strings.
    ProgramState::Config = saved;
    return std::make_shared<UserService>(userRepository,
                                         std::make_shared<WorldService>(worldRepository, nullptr, logger_), logger_);
  }

  static std::shared_ptr<IConfigurationRoot> previousConfig_;
  // GoogleTest builds a new fixture object for each test, so the log starts empty; all services of
  // one test write to it.
  std::shared_ptr<Testing::CapturingLogger> logger_ = std::make_shared<Testing::CapturingLogger>();
  std::shared_ptr<UserService> service_;
};

std::shared_ptr<IConfigurationRoot> UserServiceTest::previousConfig_;

TEST_F(UserServiceTest, LoginIssuesAKeyStoredInTheDatabaseAndTheMap) {
  const std::string name = UniqueName("alice");
  const std::int64_t id = RegisterUser(name, "s3cret pass");
  // Registration logs too, and the first entry checked below must be the login's PENDING line.
  logger_->Clear();

  // Taken before the login, so that the expiry can be held between two readings: not earlier than
  // this plus 1440 minutes (24 hours), and not later than the time after the login plus the same.
  const auto before = std::chrono::system_clock::now();
  const std::string text = Login(name, "s3cret pass");
  const auto answer = ParseLogin(text);
  ASSERT_TRUE(answer) << text;
  EXPECT_EQ(answer->AccountUid, id);
  EXPECT_EQ(answer->Key.size(), 38u);
  EXPECT_EQ(StoredKey(id), answer->Key);

  const auto issued = UserService::LoginSuccesses.TryGet(static_cast<std::uint64_t>(id));
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->AuthKey, answer->Key);
  EXPECT_EQ(issued->IPAddress, make_address("10.1.2.3"));
  EXPECT_GE(issued->Expires, before + 1440min);
  EXPECT_LE(issued->Expires, std::chrono::system_clock::now() + 1440min);
  // The database's copy expires at the same moment, by its UTC clock.
  const auto minutesLeft = databases_->Admin().Scalar("SELECT TIMESTAMPDIFF(MINUTE, UTC_TIMESTAMP(), Expires) FROM `" +
                                                      databases_->Game + "`.account_auth_tb");
  // TIMESTAMPDIFF drops the part of a minute: 23 h 59 min 59 s gives 1439, and a query within the
  // same second gives 1440.
  EXPECT_TRUE(minutesLeft == "1439" || minutesLeft == "1440") << minutesLeft.value_or("none");

  const auto entries = logger_->Entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries.front().Level, LogLevel::Trace);
  EXPECT_EQ(Render(entries.front()), "User Login(" + name + ") => PENDING");
  EXPECT_EQ(entries.back().Level, LogLevel::Information);
  EXPECT_EQ(entries.back().Template, "User Login({Username}, {ipAddress}) => OK (UserId: {AccountUid})");
  EXPECT_EQ(Render(entries.back()), "User Login(" + name + ", 10.1.2.3) => OK (UserId: " + std::to_string(id) + ")");
  for (const auto& entry : entries) {
    const std::string line = Render(entry);
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find(answer->Key), std::string::npos) << line;
    // Indexes 1 to 36 are the key without its braces, so a log line that only stripped them is
    // caught as well.
    EXPECT_EQ(line.find(answer->Key.substr(1, 36)), std::string::npos) << line;
  }
}

TEST_F(UserServiceTest, WrongPasswordOrUnknownNameAnswersTheFailedTextAndCounts) {
  const std::string name = UniqueName("bob");
  RegisterUser(name, "right");
  logger_->Clear();

  EXPECT_EQ(Login(name, "wrong"), kFailedText);
  EXPECT_EQ(Login(name, ""), kFailedText);
  // The empty password counted like the wrong one.
  EXPECT_EQ(UserService::LoginAttempts.TryGet(name)->NumberOfAttempts, 2);
  const std::string stranger = UniqueName("nobody");
  // A name that was never registered gets the same answer and is counted too, so the answer does
  // not tell whether a name exists.
  EXPECT_EQ(Login(stranger, "right"), kFailedText);
  EXPECT_EQ(UserService::LoginAttempts.TryGet(stranger)->NumberOfAttempts, 1);
  EXPECT_EQ(UserService::LoginSuccesses.Count(), 0u);

  const auto entries = logger_->Entries();
  EXPECT_EQ(entries.back().Template, "User Login({Username}, {ipAddress}) => FAILED");
  EXPECT_EQ(Render(entries.back()), "User Login(" + stranger + ", 10.1.2.3) => FAILED");
  // The password that was tried must not show up in the log of a failed login either.
  for (const auto& entry : entries) EXPECT_EQ(Render(entry).find("wrong"), std::string::npos);

  // A success clears the name's failures.
  ASSERT_TRUE(ParseLogin(Login(name, "right")));
  // The record is removed, not set to zero, so the name starts over with all its tries.
  EXPECT_FALSE(UserService::LoginAttempts.TryGet(name));
}

TEST_F(UserServiceTest, MoreThanTenFailuresHoldANameToOneTryAMinute) {
  const std::string name = UniqueName("carol");
  const std::int64_t id = RegisterUser(name, "right");
  auto now = std::chrono::system_clock::now();
  UseLimiterClock(&now);

  // All eleven tries are checked and answered as failed. The eleventh starts with ten failures on
  // record, which is not yet more than ten; it brings the count to 11, and the block holds from
  // the next try on.
  for (int i = 1; i <= 11; ++i) {
    EXPECT_EQ(Login(name, "wrong"), kFailedText) << "failure " << i;
    now += 1s;
  }
  EXPECT_EQ(UserService::LoginAttempts.TryGet(name)->NumberOfAttempts, 11);

  // Within the minute even the right password is not looked at.
  logger_->Clear();
  now += 48s;  // 49 s after the 11th failure
  EXPECT_EQ(Login(name, "right"), kBlockedText);
  EXPECT_FALSE(StoredKey(id));
  // A blocked try is not counted, so repeating it does not raise the number.
  EXPECT_EQ(UserService::LoginAttempts.TryGet(name)->NumberOfAttempts, 11);
  const auto entries = logger_->Entries();
  ASSERT_EQ(entries.size(), 2u);  // PENDING and Blocked: no credential check was logged
  EXPECT_EQ(entries[1].Level, LogLevel::Information);
  EXPECT_EQ(entries[1].Template, "User Login({Username}, {ipAddress}) => Blocked - Too many attempts");
  EXPECT_EQ(Render(entries[1]), "User Login(" + name + ", 10.1.2.3) => Blocked - Too many attempts");

  // A wrong try after the minute is checked and counted, and starts the minute again.
  now += 12s;
  // 49 s + 12 s = 61 s after the 11th failure, so the password is looked at again.
  EXPECT_EQ(Login(name, "wrong"), kFailedText);
  EXPECT_EQ(UserService::LoginAttempts.TryGet(name)->NumberOfAttempts, 12);
  now += 59s;
  // 59 s after the 12th failure, but 2 minutes after the 11th: the minute runs from the latest
  // failure.
  EXPECT_EQ(Login(name, "right"), kBlockedText);

  // An hour and half a minute later the name is checked, and the right password succeeds.
  now += 1h + 30s - 59s;
  // The 59 s already passed are taken off, so this is 1 h 30 s after the 12th failure.
  ASSERT_TRUE(ParseLogin(Login(name, "right")));
  EXPECT_FALSE(UserService::LoginAttempts.TryGet(name));
}

TEST_F(UserServiceTest, ABlockedTryNeverReachesTheDatabase) {
  const std::string blocked = UniqueName("dave");
  const std::string counted = UniqueName("erin");
  // The failures are recorded straight in the limiter, each on top of the record found before it,
  // so no login and no database is needed to reach the count.
  for (int i = 0; i < 11; ++i) UserService::LoginAttempts.CountFailure(blocked, UserService::LoginAttempts.TryGet(blocked));
  for (int i = 0; i < 10; ++i) UserService::LoginAttempts.CountFailure(counted, UserService::LoginAttempts.TryGet(counted));

  auto down = ServiceWithDatabaseDown();
  // With no database to answer, getting the blocked text at all proves that no statement was run.
  // The attempt records are static, so this service sees the ones made above.
  EXPECT_EQ(Await(down->Login(blocked, "any", make_address("10.1.2.3"))), kBlockedText);
  // Ten failures do not block: the check runs, and its failure reaches the caller with both
  // maps unchanged.
  EXPECT_ANY_THROW(Await(down->Login(counted, "any", make_address("10.1.2.3"))));
  // An error of the database is not a wrong password and must not bring a user closer to the
  // block.
  EXPECT_EQ(UserService::LoginAttempts.TryGet(counted)->NumberOfAttempts, 10);
  EXPECT_EQ(UserService::LoginSuccesses.Count(), 0u);
}

// Holds the limiter and the user look-up to the same rule: if the limiter ignored case, failures
// under one spelling would block the other.
TEST_F(UserServiceTest, NamesDifferingOnlyInCaseAreCountedApart) {
  const std::string name = UniqueName("Frank");
  RegisterUser(name, "right");
  for (int i = 0; i < 11; ++i) EXPECT_EQ(Login(name, "wrong"), kFailedText);
  std::string lower = name;
  // Only the first letter changes; the number from UniqueName stays, so the two names differ in
  // case alone.
  lower[0] = 'f';
  EXPECT_EQ(Login(lower, "right"), kFailedText);  // another name, not blocked, and unknown
  EXPECT_EQ(UserService::LoginAttempts.TryGet(lower)->NumberOfAttempts, 1);
  EXPECT_EQ(Login(name, "right"), kBlockedText);
}

TEST_F(UserServiceTest, ASecondLoginReplacesTheKey) {
  const std::string name = UniqueName("grace");
  const std::int64_t id = RegisterUser(name, "pw");
  const auto first = ParseLogin(Login(name, "pw"));
  const auto second = ParseLogin(Login(name, "pw"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->Key, second->Key);
  EXPECT_EQ(StoredKey(id), second->Key);
  // The second login overwrote the account's row and did not add another.
  EXPECT_EQ(databases_->Admin().Scalar("SELECT COUNT(*) FROM `" + databases_->Game + "`.account_auth_tb"), "1");
  // Same address as the logins, so the map can answer, and it must hold the second key as the
  // table does.
  EXPECT_EQ(Await(service_->GetAuthKey(id, make_address("10.1.2.3"))), second->Key);
}

TEST_F(UserServiceTest, GetAuthKeyTakesTheMapOnlyForTheSameAddressWhileUnexpired) {
  const std::string name = UniqueName("heidi");
  const std::int64_t id = RegisterUser(name, "pw");
  // An IPv6 address, so that the comparison below also covers addresses that differ only in their
  // last group.
  const auto answer = ParseLogin(Await(service_->Login(name, "pw", make_address("2001:db8::7"))));
  ASSERT_TRUE(answer);
  const auto uid = static_cast<std::uint64_t>(id);
  // The table now holds another key, so that each answer shows where it came from.
  databases_->Admin().Exec("UPDATE `" + databases_->Game + "`.account_auth_tb SET AuthKey = '{from-table}'");

  EXPECT_EQ(Await(service_->GetAuthKey(uid, make_address("2001:db8::7"))), answer->Key);
  EXPECT_EQ(Await(service_->GetAuthKey(uid, make_address("2001:db8::8"))), "{from-table}");
  EXPECT_EQ(Await(service_->GetAuthKey(uid, make_address("10.1.2.3"))), "{from-table}");
  EXPECT_EQ(Await(service_->GetAuthKey(uid, std::nullopt)), "{from-table}");

  // An expired entry of the map is passed over.
  auto issued = *UserService::LoginSuccesses.TryGet(uid);
  // TryGet's result is copied, changed and put back under the same id. Only the expiry differs, so
  // the address still matches and the time alone must rule the entry out.
  issued.Expires = std::chrono::system_clock::now() - 1s;
  UserService::LoginSuccesses.Put(uid, issued);
  EXPECT_EQ(Await(service_->GetAuthKey(uid, make_address("2001:db8::7"))), "{from-table}");
  // An entry without an address never matches.
  UserService::LoginSuccesses.Put(uid, LoginSuccess{std::chrono::system_clock::now() + 1h, "{cached}", std::nullopt});
  // Neither side has an address, yet two missing addresses do not count as equal; "{cached}" would
  // show that they did.
  EXPECT_EQ(Await(service_->GetAuthKey(uid, std::nullopt)), "{from-table}");

  // The table's key counts until its expiry by the server's UTC clock.
  databases_->Admin().Exec("UPDATE `" + databases_->Game +
                           "`.account_auth_tb SET Expires = UTC_TIMESTAMP() - INTERVAL 1 SECOND");
  // The map cannot answer, as its entry has no address, and the table's key ran out a second ago,
  // so there is none.
  EXPECT_EQ(Await(service_->GetAuthKey(uid, make_address("2001:db8::8"))), std::nullopt);
  // No login was ever made for this id, which gives none and not an error.
  EXPECT_EQ(Await(service_->GetAuthKey(uid + 1000, make_address("2001:db8::7"))), std::nullopt);
}

TEST_F(UserServiceTest, LoginWithoutAnAddressStillIssuesAKey) {
  const std::string name = UniqueName("ivan");
  const std::int64_t id = RegisterUser(name, "pw");
  logger_->Clear();
  const auto answer = ParseLogin(Await(service_->Login(name, "pw", std::nullopt)));
  ASSERT_TRUE(answer);
  // A missing address is written as (null) in the log.
  EXPECT_EQ(Render(logger_->Entries().back()), "User Login(" + name + ", (null)) => OK (UserId: " + std::to_string(id) + ")");
  EXPECT_EQ(Await(service_->GetAuthKey(id, std::nullopt)), answer->Key);  // from the table
}

TEST_F(UserServiceTest, GetUserUidByAccountNameAnswersZeroAndWritesTheConsoleLineOnAnyError) {
  databases_->Admin().Exec("INSERT INTO `" + databases_->Vantor +
                           "`.account_tb (AccountUID, AccountName) VALUES (4242, 'judy'), (4243, 'Judy')");
  // The two accounts differ only in case, so a look-up that ignored case could return the wrong
  // id.
  EXPECT_EQ(Await(service_->GetUserUIDByAccountName("judy")), 4242u);
  EXPECT_EQ(Await(service_->GetUserUIDByAccountName("Judy")), 4243u);

  logger_->Clear();
  testing::internal::CaptureStdout();
  const std::uint64_t unknown = Await(service_->GetUserUIDByAccountName("nobody-at-all"));
  // Ends the capture before the checks, so that the message of a failed check is still printed.
  // The compared text includes the space before the line break.
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(unknown, 0u);
  EXPECT_EQ(console, "MYSQLException \n");
  EXPECT_TRUE(logger_->Entries().empty());

  auto down = ServiceWithDatabaseDown();
  testing::internal::CaptureStdout();
  // An unreachable database gives the same 0 and the same line as an unknown name, so a caller
  // cannot tell the two apart.
  EXPECT_EQ(Await(down->GetUserUIDByAccountName("judy")), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "MYSQLException \n");
}

TEST_F(UserServiceTest, RegisterAnswersTheSucceededTextOnceAndTheFailedTextAfter) {
  const std::string name = UniqueName("kim");
  logger_->Clear();
  const std::string text = Await(service_->Register(name, "pw", "kim@example.com"));
  const auto id = ParseRegister(text);
  ASSERT_TRUE(id) << text;
  const std::string idText = std::to_string(*id);
  // The id in the answer must be the one that the user table holds for the name.
  EXPECT_EQ(databases_->Admin().Scalar("SELECT AccountUID FROM `" + databases_->User +
                                       "`.user_tb WHERE Username = " + databases_->Admin().Quote(name)),
            idText);
  auto templates = logger_->Templates();
  // Unlike the login lines, these have the name and mail address already in the template, so it is
  // compared without rendering.
  EXPECT_EQ(templates.front(), "User Register(" + name + ", kim@example.com) => PENDING");
  EXPECT_EQ(templates.back(), "User Register(" + name + ", kim@example.com) => OK (UserId: " + idText + ")");

  logger_->Clear();
  // Password and mail address differ from the first time; the name alone decides.
  EXPECT_EQ(Await(service_->Register(name, "other", "x@example.com")), kFailedText);
  EXPECT_EQ(logger_->Templates().back(), "User Register(" + name + ", x@example.com) => FAILED");
  // A name taken in the accounts database is refused too.
  databases_->Admin().Exec("INSERT INTO `" + databases_->Vantor + "`.account_tb (AccountName) VALUES ('lee')");
  // Here the name is missing from the user table and exists only among the accounts.
  EXPECT_EQ(Await(service_->Register("lee", "pw", "lee@example.com")), kFailedText);
}

TEST_F(UserServiceTest, ConcurrentRegistrationsOfOneNewNameLetExactlyOneThrough) {
  constexpr int kRegistrations = 8;
  const std::string name = UniqueName("race");
  boost::asio::io_context io;
  std::vector<std::future<std::string>> answers;
  // Keeps the services alive until all registrations are done, as the coroutines run on them. Each
  // has repositories of its own, so the race is not settled inside one service.
  std::vector<std::shared_ptr<UserService>> services;
  for (int i = 0; i < kRegistrations; ++i) {
    services.push_back(MakeService(logger_));
    // Nothing runs yet: the coroutines wait in io until the threads start, so all eight are ready
    // at once. An exception would be kept in the future and thrown by get().
    answers.push_back(boost::asio::co_spawn(io, services.back()->Register(name, "pw" + std::to_string(i), "r@example.com"),
                                            boost::asio::use_future));
  }
  std::vector<std::thread> threads;
  // Four threads share one io_context, so registrations really run side by side. run() returns
  // once all eight are finished, which makes the joins below enough.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();

  int succeeded = 0;
  for (auto& answer : answers) {
    const std::string text = answer.get();  // no exception
    if (ParseRegister(text)) ++succeeded;
    else EXPECT_EQ(text, kFailedText);
  }
  EXPECT_EQ(succeeded, 1);
  // The losers must leave no row behind, not just answer with the failed text.
  EXPECT_EQ(databases_->Admin().Scalar("SELECT COUNT(*) FROM `" + databases_->User + "`.user_tb"), "1");
}

// Covers the results that the procedure row can carry here: 0 for an account that may log in, 1
// for an unknown name and 2 for a block that is still running.
TEST_F(UserServiceTest, AccountLoginGetVantorReadsTheProcedureRow) {
  databases_->Admin().Exec("INSERT INTO `" + databases_->Vantor +
                           "`.account_tb (AccountUID, AccountName, AccountGrade, BlockReason, BlockEndTime) VALUES "
                           "(501, 'mallory', 3, 0, NULL), "
                           "(502, 'niaj', 1, 7, '2999-01-02 03:04:05'), "
                           "(503, 'olivia', 2, 9, '2001-01-01 00:00:00')");
  const auto found = Await(service_->AccountLoginGetVantor("mallory", "PC", 2));
  EXPECT_EQ(found.AccountUID, 501u);
  EXPECT_EQ(found.AccountGrade, 3u);
  EXPECT_EQ(found.Result, 0);

  const auto blocked = Await(service_->AccountLoginGetVantor("niaj", "PC", 2));
  EXPECT_EQ(blocked.AccountUID, 502u);
  EXPECT_EQ(blocked.BlockReason, 7u);
  // Greater than 4294967295, so it also shows that the end time is not cut to 32 bits.
  EXPECT_EQ(blocked.BlockEndTime, 32472241445u);  // 2999-01-02 03:04:05 UTC
  EXPECT_EQ(blocked.Result, 2);

  // The row still has a block reason, but its end lies in 2001; the end time decides.
  EXPECT_EQ(Await(service_->AccountLoginGetVantor("olivia", "PC", 2)).Result, 0);  // block over

  const auto unknown = Await(service_->AccountLoginGetVantor("peggy", "PC", 2));
  EXPECT_EQ(unknown.AccountUID, 0u);
  EXPECT_EQ(unknown.Result, 1);
}

// Takes over the databases, configuration and logger of UserServiceTest and adds short ways to
// name tables and run SQL.
class WorldServiceTest : public UserServiceTest {
 protected:
  void Exec(const std::string& sql) { databases_->Admin().Exec(sql); }
  std::string Vantor(const char* table) { return "`" + databases_->Vantor + "`." + table; }
  std::string Game(const char* table) { return "`" + databases_->Game + "`." + table; }

  // Built as the container builds it, with the process's Redis connection.
  std::shared_ptr<WorldService> MakeWorldService() {
    // Reads the Redis address that SetUpTestSuite put into the configuration.
    auto redis = std::make_shared<RedisService>(logger_, ProgramState::Config);
    return std::make_shared<WorldService>(std::make_shared<MySQLRepository>(logger_), redis, logger_);
  }
};

TEST_F(WorldServiceTest, WorldListHasOneRowPerPublicServerInDisplayOrder) {
  auto worlds = MakeWorldService();
  // Empty tables give an empty list, not an error.
  EXPECT_TRUE(Await(worlds->GetWorldInfo()).empty());

  Exec("INSERT INTO " + Vantor("world_tb") +
       " (WorldUID, WorldState, WorldName, OrderNum) VALUES (1, 1, 'Aster', 10), (2, 0, 'Boreal', 20), "
       "(3, 1, 'Cirrus', 30), (4, 2, 'Dune', 20)");
  // Boreal has two servers of type 3 and so two rows in the list. Cirrus has only one of type 2
  // and must not appear.
  Exec("INSERT INTO " + Vantor("server_tb") +
       " (WorldUID, ServerType, PublicServerIP, PublicServerPort) VALUES (1, 3, '10.0.0.1', 32001), "
       "(2, 3, '10.0.0.2', 32002), (2, 3, '10.0.0.22', 32022), (3, 2, '10.0.0.3', 32003), (4, 3, '10.0.0.4', 32004)");

  const auto list = Await(worlds->GetWorldInfo());
  ASSERT_EQ(list.size(), 4u);
  // Higher OrderNum first: Boreal and Dune with 20, then Aster with 10. The tie goes to the lower
  // WorldUID, 2 before 4. Boreal's state 0 does not keep it off the list.
  const std::pair<int, std::string> expected[] = {{2, "Boreal"}, {2, "Boreal"}, {4, "Dune"}, {1, "Aster"}};
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& world = list[i];
    EXPECT_EQ(world.index(), expected[i].first);
    EXPECT_EQ(world.name(), expected[i].second);
    EXPECT_FALSE(world.has_recommend_server());
    EXPECT_TRUE(world.has_congestion());
    EXPECT_EQ(world.congestion(), 1u);
    // These fields must be sent even though they are zero: presence is checked here and the value
    // by the sum below.
    for (bool present : {world.has_new_server(), world.has_user_connect(), world.has_character_create(),
                         world.has_non_pk_server(), world.has_nft_server(), world.has_nft_block()}) {
      EXPECT_TRUE(present);
    }
    EXPECT_EQ(world.new_server() + world.user_connect() + world.character_create() + world.non_pk_server() +
                  world.nft_server() + world.nft_block(),
              0);
  }
  // Compared as a set, because the order of two servers of the same world is left open.
  EXPECT_EQ(std::set<std::string>({list[0].ip(), list[1].ip()}), std::set<std::string>({"10.0.0.2", "10.0.0.22"}));
  EXPECT_EQ(list[2].state(), 2);
  EXPECT_EQ(list[2].ip(), "10.0.0.4");
  EXPECT_EQ(list[2].port(), 32004);

  Exec("UPDATE " + Vantor("world_tb") + " SET WorldName = NULL WHERE WorldUID = 1");
  // One world without a name fails the whole call; the row is neither skipped nor sent with an
  // empty name.
  EXPECT_ANY_THROW(Await(worlds->GetWorldInfo()));
}

TEST_F(WorldServiceTest, CharacterListReadsTheAccountsCharacters) {
  auto worlds = MakeWorldService();
  EXPECT_TRUE(Await(worlds->GetVantorWorldCharacterInfo(77)).empty());

  Exec("INSERT INTO " + Game("character_tb") +
       " (AccountUID, Class, CharacterName, Lev, LogoutTime) VALUES (77, 3, 'Rook', 41, '2024-05-06 07:08:09'), "
       "(77, 5, 'Wren', 7, '2023-01-01 00:00:00'), (78, 1, 'Other', 1, '2023-01-01 00:00:00')");
  // The server itself converts the time, by its session's time zone, so the test holds whatever
  // zone it is set to.
  const auto expectedTime = std::stoull(*databases_->Admin().Scalar("SELECT UNIX_TIMESTAMP('2024-05-06 07:08:09')"));

  const auto list = Await(worlds->GetVantorWorldCharacterInfo(77));
  // The third row belongs to account 78 and must stay out.
  ASSERT_EQ(list.size(), 2u);
  // The inserted rows name no world; the service is expected to answer 1 by itself.
  EXPECT_EQ(list[0].world_id(), 1);
  EXPECT_EQ(list[0].class_id(), 3);
  EXPECT_EQ(list[0].name(), "Rook");
  EXPECT_EQ(list[0].level(), 41);
  EXPECT_EQ(list[0].last_login_date(), expectedTime);
  // Rook is ahead by insertion, level and logout time alike, so this checks the order without
  // showing which of them decides it.
  EXPECT_EQ(list[1].name(), "Wren");

  Exec("INSERT INTO " + Game("character_tb") + " (AccountUID, Class, CharacterName, Lev, LogoutTime) VALUES "
       "(77, 2, 'Never', 1, NULL)");
  // A character without a logout time fails the whole list, including the two that were read well
  // before.
  EXPECT_ANY_THROW(Await(worlds->GetVantorWorldCharacterInfo(77)));
}

}  // namespace
}  // namespace VantorServer
