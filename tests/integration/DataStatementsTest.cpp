// The world list, character list, account-id look-up and procedure call statements, run
// over a repository's connection objects and read by the row rule, against the real server.
#include <gtest/gtest.h>

#include "data/MessageRowMapper.h"
#include "data/MySQLRepository.h"
#include "data/mysql/MySqlException.h"
#include "data/Statements.h"
#include "data/UserService.h"
#include "integration/MySqlTestSupport.h"
#include "protocol/packet_auth.pb.h"

namespace VantorServer {
namespace {

using Testing::Await;
using Testing::ConnectionStringFor;

using LoginModel = UserService::AccountLoginGetVantorModel;

// The mapper is built once, on the first call, and being static it keeps the returned reference
// valid for later calls.
const RowMapper<TavoMobile::WORLD_INFO>& WorldRows() {
  static const auto mapper = MessageRowMapper::For<TavoMobile::WORLD_INFO>();
  return mapper;
}

const RowMapper<TavoMobile::_vantor_world_character_info>& CharacterRows() {
  static const auto mapper = MessageRowMapper::For<TavoMobile::_vantor_world_character_info>();
  return mapper;
}

// Each test points ProgramState::Config at the private databases and runs the statements over the
// connections of one repository. Test rows go in through Exec on the admin connection, apart from
// the code under test.
class DataStatementsTest : public Testing::PrivateDatabaseTest {
 protected:
  void SetUp() override {
    PrivateDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    saved_ = ProgramState::Config;
    // In place before the repository is made, and put back in TearDown only after the repository
    // is gone.
    ProgramState::Config = std::make_shared<Testing::FixedConfiguration>(ConnectionStrings());
    repository_ = std::make_unique<MySQLRepository>(nullptr);
  }
  void TearDown() override {
    repository_.reset();
    ProgramState::Config = saved_;
  }

  std::vector<TavoMobile::WORLD_INFO> Worlds() {
    return Await(repository_->VantorDB().QueryAll(std::string(Statements::kWorldList), {}, WorldRows()));
  }
  std::vector<TavoMobile::_vantor_world_character_info> Characters(std::uint64_t account) {
    MySqlParameters parameters;
    parameters.AddUInt64("accountUid", account);
    return Await(repository_->GameDB().QueryAll(std::string(Statements::kCharacterList), parameters, CharacterRows()));
  }
  // The connection is a parameter so that a test can call a procedure of the same name in another
  // database, or connect without an option that the call needs.
  LoginModel Login(const std::string& name, MySqlConnection& connection) {
    MySqlParameters parameters;
    parameters.AddUInt8("accountType", 2).AddText("accountName", name).AddText("sdkName", "PC");
    return Await(connection.QuerySingle(std::string(Statements::kAccountLoginGetVantor), parameters, UserService::AccountLoginGetVantorRows()));
  }
  void Exec(const std::string& sql) { databases_->Admin().Exec(sql); }
  std::string Vantor(const char* table) { return "`" + databases_->Vantor + "`." + table; }
  std::string Game(const char* table) { return "`" + databases_->Game + "`." + table; }

  std::unique_ptr<MySQLRepository> repository_;
  std::shared_ptr<IConfigurationRoot> saved_;
};


TEST_F(DataStatementsTest, WorldListHasOneRowPerEntryServerInOrder) {
  EXPECT_TRUE(Worlds().empty());
  // The highest OrderNum comes first: 9, then the two 7s, then 5. TieB has the lower WorldUID but
  // the later name, so sorting ties by name would fail. World 5 has the highest OrderNum but no
  // server of type 3, and the type 2 server of world 1 must not add a row.
  Exec("INSERT INTO " + Vantor("world_tb") + " (WorldUID, WorldState, WorldName, OrderNum) VALUES "
       "(1, 1, 'Low', 5), (2, 0, 'High', 9), (3, 1, 'TieB', 7), (4, 1, 'TieA', 7), (5, 1, 'NoEntry', 99)");
  Exec("INSERT INTO " + Vantor("server_tb") + " (WorldUID, ServerType, PublicServerIP, PublicServerPort) VALUES "
       "(1, 3, '10.0.0.1', 1001), (2, 3, '10.0.0.2', 1002), (2, 3, '10.0.0.22', 1022), (3, 3, '10.0.0.3', 1003), "
       "(4, 3, '10.0.0.4', 1004), (5, 1, '10.0.0.5', 1005), (1, 2, '10.0.0.9', 1009)");
  const auto worlds = Worlds();
  std::vector<std::pair<int, std::string>> seen;
  for (const auto& world : worlds) seen.emplace_back(world.index(), world.ip());
  const std::vector<std::pair<int, std::string>> expected = {
      {2, "10.0.0.2"}, {2, "10.0.0.22"}, {3, "10.0.0.3"}, {4, "10.0.0.4"}, {1, "10.0.0.1"}};
  // World 2 twice (two entry servers, in either order), ties by WorldUID, world 5 absent.
  ASSERT_EQ(seen.size(), expected.size());
  EXPECT_EQ(std::set(seen.begin(), seen.begin() + 2), std::set(expected.begin(), expected.begin() + 2));
  EXPECT_EQ(std::vector(seen.begin() + 2, seen.end()), std::vector(expected.begin() + 2, expected.end()));
  for (const auto& world : worlds) {
    EXPECT_FALSE(world.has_recommend_server());
    EXPECT_TRUE(world.has_congestion());
    EXPECT_EQ(world.congestion(), 1u);
    // Zero is also what an unset field returns, so the values alone prove little; the has_ checks
    // below show that each field was really set.
    for (int value : {world.new_server(), world.user_connect(), world.character_create(), world.non_pk_server(),
                      world.nft_server(), world.nft_block()}) {
      EXPECT_EQ(value, 0);
    }
    EXPECT_TRUE(world.has_new_server() && world.has_user_connect() && world.has_character_create() &&
                world.has_non_pk_server() && world.has_nft_server() && world.has_nft_block());
  }
  EXPECT_EQ(worlds[0].name(), "High");
  EXPECT_EQ(worlds[0].state(), 0);
  EXPECT_TRUE(worlds[0].has_state());
  // Port 1001 belongs to the type 3 server of world 1; its type 2 server has 1009.
  EXPECT_EQ(worlds.back().port(), 1001);
}

// One unreadable row fails the whole list, although world 1 is fine. World 2 has OrderNum 0 and
// sorts last, so the good row comes first and is still not returned. Once the name is set the next
// call reads both worlds, so the error leaves the repository usable.
TEST_F(DataStatementsTest, WorldListFailsWholeOnANullNameOrAddress) {
  Exec("INSERT INTO " + Vantor("world_tb") + " (WorldUID, WorldState, WorldName, OrderNum) VALUES (1, 1, 'Fine', 1)");
  Exec("INSERT INTO " + Vantor("server_tb") + " (WorldUID, ServerType, PublicServerIP, PublicServerPort) VALUES "
       "(1, 3, '10.0.0.1', 1)");
  ASSERT_EQ(Worlds().size(), 1u);
  Exec("INSERT INTO " + Vantor("world_tb") + " (WorldUID, WorldState, WorldName, OrderNum) VALUES (2, 1, NULL, 0)");
  Exec("INSERT INTO " + Vantor("server_tb") + " (WorldUID, ServerType, PublicServerIP, PublicServerPort) VALUES "
       "(2, 3, '10.0.0.2', 2)");
  EXPECT_THROW(Worlds(), MySqlException);
  Exec("UPDATE " + Vantor("world_tb") + " SET WorldName = 'Named' WHERE WorldUID = 2");
  ASSERT_EQ(Worlds().size(), 2u);
  Exec("UPDATE " + Vantor("server_tb") + " SET PublicServerIP = NULL WHERE WorldUID = 2");
  EXPECT_THROW(Worlds(), MySqlException);
}

TEST_F(DataStatementsTest, CharacterListReadsEveryCharacterOfTheAccount) {
  EXPECT_TRUE(Characters(7).empty());
  Exec("INSERT INTO " + Game("character_tb") + " (AccountUID, Class, CharacterName, Lev, LogoutTime) VALUES "
       "(7, 3, 'Kim', 40, FROM_UNIXTIME(1700000000)), (7, 5, 'Lee', 2, FROM_UNIXTIME(300)), "
       "(8, 1, 'Other', 9, FROM_UNIXTIME(1))");
  const auto characters = Characters(7);
  ASSERT_EQ(characters.size(), 2u);
  // The test does not rely on the order of the rows, so the two are told apart by name.
  const auto& kim = characters[0].name() == "Kim" ? characters[0] : characters[1];
  const auto& lee = characters[0].name() == "Kim" ? characters[1] : characters[0];
  // The insert names no world; the characters read here report world 1.
  EXPECT_EQ(kim.world_id(), 1);
  EXPECT_EQ(kim.class_id(), 3);
  EXPECT_EQ(kim.level(), 40);
  // LogoutTime comes back as Unix seconds, the same number that FROM_UNIXTIME was given.
  EXPECT_EQ(kim.last_login_date(), 1700000000u);
  EXPECT_EQ(lee.last_login_date(), 300u);
  EXPECT_EQ(lee.world_id(), 1);

  Exec("INSERT INTO " + Game("character_tb") + " (AccountUID, Class, CharacterName, Lev, LogoutTime) VALUES "
       "(7, 2, 'Never', 1, NULL)");
  // One NULL LogoutTime fails the whole list of the account, Kim and Lee included, while account 8
  // can still be read.
  EXPECT_THROW(Characters(7), MySqlException);
  EXPECT_EQ(Characters(8).size(), 1u);
}

TEST_F(DataStatementsTest, AccountIdLookUpIsAScalar) {
  // The first id is 2^64 - 1, which does not fit a signed 64-bit integer, so it shows that the id
  // stays unsigned from the column to the result.
  Exec("INSERT INTO " + Vantor("account_tb") + " (AccountUID, AccountName) VALUES (18446744073709551615, 'max'), "
       "(12, 'twelve')");
  auto lookUp = [&](const std::string& name) {
    MySqlParameters parameters;
    parameters.AddText("accountName", name);
    return Await(repository_->VantorDB().QueryScalarUInt64(std::string(Statements::kAccountUidByName), parameters));
  };
  EXPECT_EQ(lookUp("twelve"), 12u);
  EXPECT_EQ(lookUp("max"), UINT64_MAX);
  EXPECT_THROW(lookUp("unknown"), MySqlException);  // no row is an error, not 0
  // The look-up distinguishes case, so TWELVE finds no row although twelve exists.
  EXPECT_THROW(lookUp("TWELVE"), MySqlException);
}

TEST_F(DataStatementsTest, ProcedureCallReadsItsOutputsThroughSessionVariables) {
  Exec("INSERT INTO " + Vantor("account_tb") + " (AccountUID, AccountName, AccountGrade) VALUES (31, 'free', 3)");
  // The block of account 32 runs until 2999, that of 33 ended in 2000. Both have BlockReason 6, so
  // it is the end time, not the reason, that makes the difference between Result 2 and Result 0.
  Exec("INSERT INTO " + Vantor("account_tb") + " (AccountUID, AccountName, AccountGrade, BlockReason, BlockEndTime) "
       "VALUES (32, 'blocked', 1, 6, '2999-01-01 00:00:00'), (33, 'was', 0, 6, '2000-01-01 00:00:00')");
  LoginModel free = Login("free", repository_->VantorDB());
  EXPECT_EQ(free.AccountUID, 31u);
  EXPECT_EQ(free.AccountGrade, 3u);
  EXPECT_EQ(free.BlockReason, 0u);
  EXPECT_EQ(free.Result, 0);

  LoginModel blocked = Login("blocked", repository_->VantorDB());
  EXPECT_EQ(blocked.AccountUID, 32u);
  EXPECT_EQ(blocked.BlockReason, 6u);
  EXPECT_EQ(blocked.BlockEndTime, 32472144000u);  // 2999-01-01 UTC
  EXPECT_EQ(blocked.Result, 2);

  EXPECT_EQ(Login("was", repository_->VantorDB()).Result, 0);

  // An unknown name is a normal answer here, Result 1 with account 0, whereas the account-id
  // look-up throws.
  LoginModel unknown = Login("nobody", repository_->VantorDB());
  EXPECT_EQ(unknown.AccountUID, 0u);
  EXPECT_EQ(unknown.Result, 1);

  // The same physical connection takes the next statement: every result was read.
  EXPECT_EQ(Login("free", repository_->VantorDB()).AccountUID, 31u);
  // A name longer than the procedure's parameter is refused, never cut to a prefix.
  EXPECT_THROW(Login(std::string(300, 'f'), repository_->VantorDB()), MySqlException);
}

TEST_F(DataStatementsTest, ProcedureCallWithANullOutputFails) {
  // A procedure of the same shape that leaves some outputs unset, in a private database.
  Exec("CREATE PROCEDURE `" + databases_->User + "`.AccountLogin_Get_Vantor(IN a TINYINT UNSIGNED, IN n VARCHAR(255), "
       "IN s VARCHAR(64), OUT o1 BIGINT UNSIGNED, OUT o2 BIGINT UNSIGNED, OUT o3 BIGINT UNSIGNED, OUT o4 BIGINT UNSIGNED, "
       "OUT o5 BIGINT) BEGIN SET o1 = 1, o2 = 2, o3 = 3, o5 = -1; IF n = 'set' THEN SET o4 = 4; END IF; END");
  // The database of the connection decides which procedure is called, so connecting to the user
  // database picks the one created above. The option is needed because the outputs travel through
  // session variables.
  MySqlConnection connection(ConnectionStringFor(databases_->User, "Allow User Variables=true"));
  // The name set gives the outputs 1, 2, 3, 4 and -1, where the fourth is BlockEndTime and the
  // fifth a signed Result. The second call uses the same connection object, so it must fail rather
  // than read back the 4 of the first.
  const LoginModel set = Login("set", connection);
  EXPECT_EQ(set.BlockEndTime, 4u);
  EXPECT_EQ(set.Result, -1);
  EXPECT_THROW(Login("unset", connection), MySqlException);  // BlockEndTime stays NULL
}

TEST_F(DataStatementsTest, ProcedureCallNeedsAllowUserVariables) {
  MySqlConnection strict(ConnectionStringFor(databases_->Vantor));
  // A try block instead of EXPECT_THROW, because the message is checked too: it must name the
  // variable that was refused. An exception of another type is not caught here and fails the test.
  try {
    Login("free", strict);
    FAIL() << "session variables were sent without Allow User Variables";
  } catch (const MySqlException& e) {
    EXPECT_NE(std::string(e.what()).find("@_AccountUID"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace VantorServer
