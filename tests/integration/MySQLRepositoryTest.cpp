// MySQLRepository against the real test server: credentials, registration (also racing
// registrations of one name), login keys, the log lines, hostile input, and a missing
// connection string.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio.hpp>

#include "data/Helpers.h"
#include "data/MySQLRepository.h"
#include "data/mysql/MySqlException.h"
#include "integration/MySqlTestSupport.h"

namespace VantorServer {
namespace {

using Testing::Await;
using Testing::ConnectionStringFor;

// Fixture for all the tests below. The repository takes its connection strings from
// ProgramState::Config, a pointer shared by the whole process, so SetUp swaps in one built from
// the private databases and TearDown puts the previous one back. Results are checked twice:
// through what the repository returns or logs, and through Admin(), which reads and edits the
// tables directly.
class MySQLRepositoryTest : public Testing::PrivateDatabaseTest {
 protected:
  void SetUp() override {
    PrivateDatabaseTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // code would go on to build a configuration from databases that were not set up.
    if (HasFatalFailure()) return;
    saved_ = ProgramState::Config;
    UseConfiguration(true);
  }
  void TearDown() override { ProgramState::Config = saved_; }

  // Replaces the whole configuration. With false, the connection string of the game database is
  // left out while the other two stay.
  void UseConfiguration(bool withGameDb) {
    ProgramState::Config = std::make_shared<Testing::FixedConfiguration>(ConnectionStrings(withGameDb));
  }

  // Table names carry their schema, so the one admin connection can reach all three databases
  // without switching its default.
  std::string Users() { return "`" + databases_->User + "`.user_tb"; }
  std::string Accounts() { return "`" + databases_->Vantor + "`.account_tb"; }
  std::string Keys() { return "`" + databases_->Game + "`.account_auth_tb"; }
  Testing::AdminConnection& Admin() { return databases_->Admin(); }

  std::shared_ptr<Testing::CapturingLogger> logger_ = std::make_shared<Testing::CapturingLogger>();
  // Built with the fixture, before SetUp installs the configuration, so the tests depend on
  // connection strings being looked up later than in the constructor. It must stay below logger_,
  // since members are initialized in declaration order.
  MySQLRepository repository_{logger_};
  std::shared_ptr<IConfigurationRoot> saved_;
};


TEST_F(MySQLRepositoryTest, RegisterThenValidate) {
  const std::int64_t id = Await(repository_.RegisterUser("alice", "pa55", "alice@example.com"));
  ASSERT_GT(id, 0);
  const auto row = Admin().Rows("SELECT AccountUID, PasswordHash, Email, Status FROM " + Users() + " WHERE Username='alice'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], std::to_string(id));
  // Comparing with a newly computed hash works because the result depends on the password alone,
  // with nothing random mixed in per row.
  EXPECT_EQ(row[0][1], Helpers::Hash("pa55"));
  EXPECT_EQ(row[0][2], "alice@example.com");
  EXPECT_EQ(row[0][3], "0");

  EXPECT_EQ(Await(repository_.ValidateUser("alice", "pa55")), id);
  EXPECT_EQ(Await(repository_.ValidateUser("alice", "wrong")), -1);
  EXPECT_EQ(Await(repository_.ValidateUser("nobody", "pa55")), -1);
  // The whole list is compared, so order and count matter too: one line per call, and a wrong
  // password reads the same as an unknown name.
  EXPECT_EQ(logger_->Templates(), (std::vector<std::string>{
                                      "Register User(alice) => SUCCESS: AccountUID: " + std::to_string(id),
                                      "Validate User(alice) => OK (AccountUID: " + std::to_string(id) + ")",
                                      "Validate User(alice) => FAIL",
                                      "Validate User(nobody) => FAIL",
                                  }));
  const auto entries = logger_->Entries();
  EXPECT_EQ(entries[0].Level, LogLevel::Information);
  EXPECT_EQ(entries[1].Level, LogLevel::Trace);
}

TEST_F(MySQLRepositoryTest, AccountIdZeroOrAbsentEmailAndEmptyPassword) {
  // MySQL normally replaces a 0 inserted into an AUTO_INCREMENT column with the next number. This
  // mode stores it as given, and is reset below so that later inserts on this session number rows
  // as usual.
  Admin().Exec("SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO'");
  Admin().Exec("INSERT INTO " + Users() + " (AccountUID, Username, PasswordHash, Status) VALUES (0, 'zero', " +
               Admin().Quote(Helpers::Hash("pw")) + ", 0)");
  Admin().Exec("SET SESSION sql_mode = DEFAULT");
  // Name and password both match the row, so the refusal comes from the id: only ids above 0 count
  // as a login.
  EXPECT_EQ(Await(repository_.ValidateUser("zero", "pw")), -1);
  EXPECT_EQ(logger_->Templates().back(), "Validate User(zero) => FAIL");

  // An empty password is stored and compared as the empty hash.
  const std::int64_t id = Await(repository_.RegisterUser("empty", "", std::nullopt));
  ASSERT_GT(id, 0);
  EXPECT_EQ(Admin().Rows("SELECT PasswordHash, Email FROM " + Users() + " WHERE AccountUID=" + std::to_string(id))[0],
            (std::vector<std::optional<std::string>>{"", std::nullopt}));
  // An absent password is treated like an empty one, so it matches the row registered with "".
  EXPECT_EQ(Await(repository_.ValidateUser("empty", std::nullopt)), id);
  EXPECT_EQ(Await(repository_.ValidateUser("empty", "x")), -1);
}

TEST_F(MySQLRepositoryTest, NamesTakenInEitherDatabaseAreRefused) {
  Admin().Exec("INSERT INTO " + Accounts() + " (AccountName) VALUES ('bob')");
  EXPECT_EQ(Await(repository_.RegisterUser("bob", "x", "b@x")), -1);
  EXPECT_EQ(logger_->Templates().back(), "Register User(bob, b@x) => FAIL: Account already exists in vantor_db");
  // The name was taken in account_tb alone, and the refusal came without leaving a row in user_tb.
  EXPECT_EQ(Admin().Scalar("SELECT COUNT(*) FROM " + Users()), "0");

  ASSERT_GT(Await(repository_.RegisterUser("carol", "x", "c@x")), 0);
  // Password and email differ from the first call, so the name alone decides.
  EXPECT_EQ(Await(repository_.RegisterUser("carol", "y", "c2@x")), -1);
  EXPECT_EQ(logger_->Templates().back(), "Register User(carol, c2@x) => FAIL: Account already exists in user_db");
  EXPECT_EQ(Admin().Scalar("SELECT COUNT(*) FROM " + Users() + " WHERE Username='carol'"), "1");

  // A name whose row has an id of 0 or below passes both checks; its insert then meets the
  // unique key, which is a refusal, not an error.
  Admin().Exec("SET SESSION sql_mode = 'NO_AUTO_VALUE_ON_ZERO'");
  Admin().Exec("INSERT INTO " + Users() + " (AccountUID, Username, PasswordHash) VALUES (0, 'zed', ''), (-5, 'neg', '')");
  Admin().Exec("SET SESSION sql_mode = DEFAULT");
  EXPECT_EQ(Await(repository_.RegisterUser("zed", "x", "z@x")), -1);
  EXPECT_EQ(logger_->Templates().back(), "Register User(zed, z@x) => FAIL: Account already exists in user_db");
  EXPECT_EQ(Await(repository_.RegisterUser("neg", "x", "n@x")), -1);
  EXPECT_EQ(Admin().Scalar("SELECT COUNT(*) FROM " + Users() + " WHERE Username IN ('zed', 'neg')"), "2");
}

// Every racer has its own repository, so the calls do not queue behind a shared connection object
// and can overlap between the name check and the insert. The unique key then decides: one insert
// wins, and the others must come back as -1.
TEST_F(MySQLRepositoryTest, RacingRegistrationsOfOneNameGiveOneAccount) {
  constexpr int kRacers = 12;
  std::vector<std::unique_ptr<MySQLRepository>> repositories;
  for (int i = 0; i < kRacers; ++i) repositories.push_back(std::make_unique<MySQLRepository>(logger_));
  // Declared after the repositories so that it is destroyed first: if a result throws, the pool
  // stops and joins its threads before the objects its coroutines use go away.
  boost::asio::thread_pool pool(4);
  std::vector<std::future<std::int64_t>> results;
  for (auto& repository : repositories) {
    // use_future carries an exception out of the coroutine and rethrows it in get() below, where
    // it fails the test.
    results.push_back(boost::asio::co_spawn(pool, repository->RegisterUser("racer", "pw", "r@x"), boost::asio::use_future));
  }
  int accepted = 0, refused = 0;
  for (auto& result : results) {
    const std::int64_t id = result.get();  // a duplicate key must never surface as an error
    (id > 0 ? accepted : refused)++;
    EXPECT_TRUE(id > 0 || id == -1) << id;
  }
  pool.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, kRacers - 1);
  EXPECT_EQ(Admin().Scalar("SELECT COUNT(*) FROM " + Users() + " WHERE Username='racer'"), "1");
}

TEST_F(MySQLRepositoryTest, HostileAndUnusualTextsAreStoredAndMatchedExactly) {
  const std::vector<std::string> names = {
      "o'brien",
      "back\\slash",
      "quote\"d",
      std::string("nul\0byte", 8),
      "\xED\x95\x9C\xEA\xB8\x80\xEC\x9D\xB4\xEB\xA6\x84",  // Hangul
      "emoji\xF0\x9F\x98\x80",
      "' OR '1'='1",
      "{brace} and {{double}}",
      "trailing ",
      std::string(255, 'L'),
      std::string(85, '\x01') + std::string(170, 'z'),
      "\xE2\x82\xAC\xE2\x82\xAC" + std::string(253, 'e'),  // 255 characters, 259 bytes
  };
  for (const std::string& name : names) {
    const std::string password = "p'w\\d\"" + name;
    const std::int64_t id = Await(repository_.RegisterUser(name, password, "x@mail"));
    ASSERT_GT(id, 0) << name;
    EXPECT_EQ(Await(repository_.ValidateUser(name, password)), id) << name;
    // One added blank must be enough to refuse the password, so it may not be trimmed before
    // hashing.
    EXPECT_EQ(Await(repository_.ValidateUser(name, password + " ")), -1) << name;
  }
  // Look-alikes are other names: case, a trailing blank, a prefix, the name cut at the NUL byte.
  for (const std::string& other : {std::string("O'BRIEN"), std::string("trailing"), std::string("trailing  "),
                                   std::string("nul"), std::string(254, 'L'), std::string("\xED\x95\x9C")}) {
    EXPECT_EQ(Await(repository_.ValidateUser(other, "p'w\\d\"" + other)), -1) << other;
    // For O'BRIEN this is the password of the stored o'brien, so a case-insensitive name match
    // would return an id here.
    EXPECT_EQ(Await(repository_.ValidateUser(other, "p'w\\d\"o'brien")), -1) << other;
  }
  EXPECT_EQ(Admin().Scalar("SELECT COUNT(*) FROM " + Users()), std::to_string(names.size()));
  // Finds the name holding a NUL by its full text, which shows that the bytes after the NUL were
  // stored too.
  EXPECT_EQ(Admin().Scalar("SELECT COUNT(*) FROM " + Users() + " WHERE Username = " + Admin().Quote(names[3])), "1");
}

TEST_F(MySQLRepositoryTest, NamesLongerThanTheColumnAreRefusedNotCut) {
  const std::string longName(256, 'L');
  // One character over the 255 that fit. This is a database error and is thrown, unlike a taken
  // name, which returns -1.
  EXPECT_THROW(Await(repository_.RegisterUser(longName, "pw", "l@x")), MySqlException);
  EXPECT_EQ(Admin().Scalar("SELECT COUNT(*) FROM " + Users()), "0");
  // A lookup has no such limit: an overlong name simply matches no row.
  EXPECT_EQ(Await(repository_.ValidateUser(std::string(100000, 'L'), "pw")), -1);
  ASSERT_GT(Await(repository_.RegisterUser(std::string(255, 'L'), "pw", "l@x")), 0);
  // The 255-character name now exists with the same password, so cutting the 256th character off
  // before the lookup would log this caller in.
  EXPECT_EQ(Await(repository_.ValidateUser(longName, "pw")), -1);
}

TEST_F(MySQLRepositoryTest, NoLogLineCarriesAPasswordItsHashOrAKey) {
  const std::string password = "Sup3rSecretPw";
  const std::string key = "{9f1c0a52-6a53-4d4e-9a57-3c1f0b2d7e11}";
  const std::int64_t id = Await(repository_.RegisterUser("dave", password, "d@x"));
  Await(repository_.ValidateUser("dave", password));
  // The rejected password contains the real one, so the search below would also find a logged
  // failed attempt.
  Await(repository_.ValidateUser("dave", "wrong" + password));
  Await(repository_.SetAuthKey(static_cast<std::uint64_t>(id), key, std::chrono::system_clock::now() + std::chrono::hours(1)));
  Await(repository_.GetAuthKey(static_cast<std::uint64_t>(id)));
  ASSERT_FALSE(logger_->Entries().empty());
  for (const auto& entry : logger_->Entries()) {
    std::string text = entry.Template;
    for (const auto& arg : entry.Args) {
      // Arguments are searched as well as the template, since a value passed for a placeholder
      // never appears in the template text. Arguments of other types are skipped.
      if (const auto* s = std::get_if<std::string>(&arg.Value())) text += "|" + *s;
    }
    for (const std::string& secret : {password, Helpers::Hash(password), key}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

TEST_F(MySQLRepositoryTest, LoginKeysAreUpsertedAndExpireByTheServersUtcClock) {
  using namespace std::chrono;
  // Cut to whole seconds because the expiry is later compared as text that ends in seconds; a
  // fraction would have no counterpart there.
  const auto later = floor<seconds>(system_clock::now()) + minutes(1440);
  EXPECT_GT(Await(repository_.SetAuthKey(42, "{first}", later)), 0);
  EXPECT_EQ(Await(repository_.GetAuthKey(42)), "{first}");
  const auto entries = logger_->Entries();
  // Two calls but one entry: reading a key writes no log line.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Template, "Set Auth Key for {accountUid}, expires on {expires}");
  ASSERT_EQ(entries[0].Args.size(), 2u);
  EXPECT_EQ(std::get<std::uint64_t>(entries[0].Args[0].Value()), 42u);
  // The expiry is kept in UTC and is written as UTC wall-clock time.
  EXPECT_EQ(std::get<UtcTime>(entries[0].Args[1].Value()).Value, later);

  const auto stillLater = later + hours(1);
  // Same account, new key and expiry. The single row found below shows that the old one was
  // overwritten, not joined by a second.
  Await(repository_.SetAuthKey(42, "{second}", stillLater));
  const auto rows = Admin().Rows("SELECT AuthKey, Expires FROM " + Keys() + " WHERE AccountUID=42");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "{second}");
  const std::time_t t = system_clock::to_time_t(stillLater);
  char text[32];
  // gmtime rather than localtime, so the expected text does not depend on the time zone of the
  // machine running the test.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::gmtime(&t));
  EXPECT_EQ(rows[0][1], text);  // stored as UTC
  EXPECT_EQ(Await(repository_.GetAuthKey(42)), "{second}");

  // Expired by the server's clock: no key. The row stays.
  Admin().Exec("UPDATE " + Keys() + " SET Expires = UTC_TIMESTAMP() - INTERVAL 1 SECOND WHERE AccountUID=42");
  EXPECT_EQ(Await(repository_.GetAuthKey(42)), std::nullopt);
  // Storing a key that has already expired is accepted; the expiry is applied when the key is
  // read.
  Await(repository_.SetAuthKey(43, "{past}", system_clock::now() - minutes(1)));
  EXPECT_EQ(Await(repository_.GetAuthKey(43)), std::nullopt);
  EXPECT_EQ(Await(repository_.GetAuthKey(44)), std::nullopt);
  // The largest unsigned id does not fit a signed 64-bit integer, yet it must give an ordinary "no
  // key" and not an error.
  EXPECT_EQ(Await(repository_.GetAuthKey(UINT64_MAX)), std::nullopt);
}

TEST_F(MySQLRepositoryTest, AMissingConnectionStringFailsOnlyItsOwnDatabase) {
  UseConfiguration(false);
  MySQLRepository repository(logger_);
  // Written as try and catch because the message is checked too, which EXPECT_THROW cannot do.
  try {
    Await(repository.GetAuthKey(1));
    FAIL() << "no error without ConnectionStrings:qx_game_db";
  } catch (const MySqlException& e) {
    EXPECT_NE(std::string(e.what()).find("no server"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Await(repository.SetAuthKey(1, "{k}", std::chrono::system_clock::now())), MySqlException);
  // Registration and validation need only the user and account databases, so they work on the same
  // repository whose key calls have just failed.
  EXPECT_GT(Await(repository.RegisterUser("erin", "pw", "e@x")), 0);
  EXPECT_GT(Await(repository.ValidateUser("erin", "pw")), 0);
  EXPECT_EQ(repository.GameDB().ConnectionString(), "");

  // No configuration at all: every database fails, none crashes.
  ProgramState::Config.reset();
  // A new object, because a repository keeps the connections it has made and the earlier one made
  // its own while a configuration was present.
  MySQLRepository bare(logger_);
  EXPECT_THROW(Await(bare.ValidateUser("erin", "pw")), MySqlException);
  EXPECT_THROW(Await(bare.RegisterUser("erin", "pw", "e@x")), MySqlException);
}

TEST_F(MySQLRepositoryTest, ConnectionObjectsAreMadeOnceAndKept) {
  // Compares addresses: the reference taken before a query must still be the live object after it,
  // and each database has an object of its own.
  MySqlConnection& first = repository_.UserDB();
  Await(repository_.ValidateUser("x", "y"));
  EXPECT_EQ(&repository_.UserDB(), &first);
  EXPECT_NE(&repository_.VantorDB(), &first);
  EXPECT_NE(&repository_.GameDB(), &repository_.VantorDB());
}

}  // namespace
}  // namespace VantorServer
