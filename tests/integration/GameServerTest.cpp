// The game-client server and the status server as the program wires them, over loopback
// sockets against the real MariaDB and Redis: the whole road of one login, the refusals,
// shutdown, and the status answers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "Program.h"
#include "data/Helpers.h"
#include "data/UserService.h"
#include "host/Host.h"
#include "integration/MySqlTestSupport.h"
#include "integration/RedisTestServer.h"
#include "protocol/packet_auth.pb.h"
#include "servers/ServerTestSupport.h"
#include "servers/StatusListener.h"
#include "servers/VantorServerListener.h"

namespace VantorServer {
namespace {

using namespace std::chrono_literals;
using namespace TavoMobile;
using Testing::Bytes;
using Testing::ClientFrame;
using Testing::Eventually;
using Testing::TestPeer;

// Hands every entry of the host's logging to a RecordingLogger, rendered.
class RecordingProvider : public ILoggerProvider {
 public:
  explicit RecordingProvider(std::shared_ptr<Testing::RecordingLogger> log) : log_(std::move(log)) {}
  std::shared_ptr<IProviderLogger> CreateLogger(std::string_view) override {
    // Each logger shares ownership of its target, so it may outlive the provider. The category is
    // dropped, and the exception is passed on beside the message.
    struct Forward : IProviderLogger {
      std::shared_ptr<Testing::RecordingLogger> Target;
      void Log(const LogEntry& entry) override { Target->Write(entry.Level, 0, entry.Message, {}, entry.Exception); }
    };
    auto logger = std::make_shared<Forward>();
    logger->Target = log_;
    return logger;
  }

 private:
  std::shared_ptr<Testing::RecordingLogger> log_;
};

// Starts a complete host for each test and talks to its servers through TestPeer sockets, then
// checks the replies, the client count or the lines in log_. A second StartHost in the same test
// writes to the same log_, so counts add up over both hosts.
class GameServerTest : public Testing::PrivateDatabaseTest {
 protected:
  void SetUp() override {
    PrivateDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    UserService::LoginSuccesses.Clear();
    // The Redis server is named by the environment. The ASSERT below is fatal in SetUp, so the
    // test body does not run without one.
    redis_ = Testing::SharedRedis::FromEnvironment();
    ASSERT_TRUE(redis_) << "VANTOR_TEST_REDIS_* not set";
    StartHost(redis_->EndPoint());
  }
  void TearDown() override {
    // Server objects live on the host's worker pool and must not outlive it.
    listener_.reset();
    host_.reset();
    Program::Config = nullptr;
  }

  // A test that calls this again must first reset listener_ and then host_, as TearDown does. Port
  // 0 lets the system choose a free port, so the real one is known only after Start and is then
  // kept in port_.
  void StartHost(const std::string& redisEndPoint,
                 std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto values = ConnectionStrings();
    for (auto& value : extra) values.push_back(std::move(value));
    values.emplace_back("ConnectionStrings:redis", redisEndPoint + ",connectTimeout=2000,syncTimeout=2000");
    values.emplace_back("VantorServerIPAddress", "127.0.0.1");
    values.emplace_back("VantorServerListenPort", "0");
    values.emplace_back("StatusServerIPAddress", "127.0.0.1");
    values.emplace_back("StatusServerPort", "0");
    Program::Config = std::make_shared<Testing::FixedConfiguration>(std::move(values));
    HostBuilder builder({});
    builder.AddConfiguration(Program::Config);
    // Leaves the recorder as the one provider, at Trace, so that the tests can count and search
    // what the host logs.
    builder.Logging().ClearProviders();
    builder.Logging().AddProvider(std::make_shared<RecordingProvider>(log_));
    builder.Logging().SetMinimumLevel(LogLevel::Trace);
    Program::SetupDependencyInjections(builder);
    host_ = builder.Build();
    listener_ = host_->Services().GetRequiredService<VantorServerListener>();
    listener_->Start();
    port_ = listener_->LocalEndPoint().port();
  }

  std::uint16_t StartStatusServer() {
    auto status = host_->Services().GetRequiredService<StatusListener>();
    status->Start();
    // The end point may appear only some time after Start returns. A failed EXPECT does not stop
    // the function, so value_or covers the empty case and the port is then 0.
    EXPECT_TRUE(Eventually([&] { return status->LocalEndPoint().has_value(); }));
    return status->LocalEndPoint().value_or(boost::asio::ip::tcp::endpoint()).port();
  }

  void Exec(const std::string& sql) { databases_->Admin().Exec(sql); }
  std::string Vantor(const char* table) { return "`" + databases_->Vantor + "`." + table; }
  std::string Game(const char* table) { return "`" + databases_->Game + "`." + table; }

  // Worlds 7 (listed first) and 3, an account "kim" with a password, and two characters.
  void ArrangeAccount() {
    // World 7 has OrderNum 20 against 10 for world 3, so it comes first in the list and is the
    // world recorded at authentication.
    Exec("INSERT INTO " + Vantor("world_tb") +
         " (WorldUID, WorldState, WorldName, OrderNum) VALUES (3, 1, 'Aster', 10), (7, 2, 'Boreal', 20)");
    Exec("INSERT INTO " + Vantor("server_tb") +
         " (WorldUID, ServerType, PublicServerIP, PublicServerPort) VALUES (3, 3, '10.0.0.3', 32003), "
         "(7, 3, '10.0.0.7', 32007)");
    Exec("INSERT INTO " + Vantor("account_tb") + " (AccountUID, AccountName) VALUES (4242, 'kim')");
    // Account 4242 spans three databases: its name in account_tb, its password hash in user_tb and
    // its characters in character_tb. The id must be the same in all of them.
    Exec("INSERT INTO `" + databases_->User + "`.user_tb (AccountUID, Username, PasswordHash) VALUES (4242, 'kim', '" +
         Helpers::Hash("pass word") + "')");
    Exec("INSERT INTO " + Game("character_tb") +
         " (AccountUID, Class, CharacterName, Lev, LogoutTime) VALUES (4242, 3, 'Rook', 41, '2024-05-06 07:08:09'), "
         "(4242, 5, 'Wren', 7, '2023-01-01 00:00:00')");
  }

  // The login key that the HTTP login hands out, from the account service.
  std::string LoginKey() {
    // A key exists only once a login has issued it, so this calls the service itself.
    // ArrangeAccount must have run before.
    auto users = host_->Services().GetRequiredService<UserService>();
    const std::string text =
        Testing::Await(users->Login("kim", "pass word", boost::asio::ip::make_address("127.0.0.1")));
    const auto at = text.find("\"token\":\"");
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? "" : text.substr(at + 9, 38);
  }

  std::unique_ptr<TestPeer> Connect() {
    auto peer = std::make_unique<TestPeer>(port_);
    // Without a payload a heartbeat is just the 17-byte header. Reading it here leaves the stream
    // at a frame boundary and shows that the server serves the connection, not merely that the
    // socket connected.
    EXPECT_TRUE(peer->Read(17));  // the first heartbeat
    return peer;
  }

  // Without a key the token_id field is left out of the message, which is not the same as sending
  // an empty one.
  static Bytes ServiceAuth(const std::string& name, std::optional<std::string> key) {
    CLIENT_VANTOR_SERVICE_AUTH request;
    request.set_player_key(name);
    if (key) request.set_token_id(*key);
    request.set_device("test");
    return ClientFrame(PacketType::CLIENT_VANTOR_SERVICE_AUTH, request);
  }
  static Bytes SelectWorld(std::uint32_t worldId) {
    CLIENT_VANTOR_SELECT_WORLD request;
    request.set_world_id(worldId);
    return ClientFrame(PacketType::CLIENT_VANTOR_SELECT_WORLD, request);
  }
  template <class T>
  static Bytes AccountRequest(PacketType command, std::uint64_t accountUid) {
    T request;
    request.set_account_uid(accountUid);
    return ClientFrame(command, request);
  }

  static std::uint16_t Command(PacketType type) { return static_cast<std::uint16_t>(type); }

  std::shared_ptr<Testing::RecordingLogger> log_ = std::make_shared<Testing::RecordingLogger>();
  std::optional<Testing::SharedRedis> redis_;
  std::unique_ptr<Host> host_;
  std::shared_ptr<VantorServerListener> listener_;
  std::uint16_t port_ = 0;
};

TEST_F(GameServerTest, WholeRoadFromLoginKeyToWorldSelection) {
  ArrangeAccount();
  const std::string key = LoginKey();
  auto peer = Connect();

  peer->Send(ClientFrame(PacketType::CLIENT_VANTOR_HEARTBEAT));
  const auto heartbeat = peer->Read(17);
  ASSERT_TRUE(heartbeat);
  // The first byte, 0x11, is 17, the size of the whole frame, and byte 4 is the sender kind 5 that
  // the next reply is checked for as well.
  EXPECT_EQ(*heartbeat, (Bytes{0x11, 0, 0, 0, 5, 0x85, 0x6D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  peer->Send(ServiceAuth("kim", key));
  auto reply = peer->ReadReply();
  ASSERT_TRUE(reply);
  ASSERT_EQ(TestPeer::CommandOf(*reply), Command(PacketType::VANTOR_CLIENT_SERVICE_AUTH_V3));
  EXPECT_EQ((*reply)[4], 5) << "sender kind of the server";
  const auto auth = TestPeer::PayloadOf<VANTOR_CLIENT_SERVICE_AUTH_V3>(*reply);
  EXPECT_EQ(auth.user_uid(), 4242u);
  EXPECT_EQ(auth.player_key(), "kim");
  // On success both fields are absent, not 0; a refusal comes as a different packet with result 1.
  EXPECT_FALSE(auth.has_result());
  EXPECT_FALSE(auth.has_create_account());
  ASSERT_EQ(auth.world_list_size(), 2);
  EXPECT_EQ(auth.world_list(0).index(), 7);
  EXPECT_EQ(auth.world_list(0).state(), 2);
  EXPECT_EQ(auth.world_list(0).name(), "Boreal");
  EXPECT_EQ(auth.world_list(0).recommend_server(), 5);
  EXPECT_EQ(auth.world_list(0).congestion(), 1u);
  // The list shows a world without its address; the client learns ip and port from the answer to a
  // selection, checked further down.
  EXPECT_FALSE(auth.world_list(0).has_ip());
  EXPECT_FALSE(auth.world_list(0).has_port());
  EXPECT_FALSE(auth.world_list(0).has_new_server());
  EXPECT_EQ(auth.world_list(1).index(), 3);

  peer->Send(AccountRequest<CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO>(PacketType::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO,
                                                                     4242));
  reply = peer->ReadReply();
  ASSERT_TRUE(reply);
  ASSERT_EQ(TestPeer::CommandOf(*reply), Command(PacketType::VANTOR_CLIENT_WORLD_AND_CHARACTER_INFO));
  const auto both = TestPeer::PayloadOf<VANTOR_CLIENT_WORLD_AND_CHARACTER_INFO>(*reply);
  EXPECT_EQ(both.account_uid(), 4242u);
  EXPECT_TRUE(both.has_time_region());
  // The payload starts at 17. The account id takes one tag byte and the two varint bytes 92 21
  // (4242 = 33 * 128 + 18), so the next field starts at offset 3. There, 10 is the tag of field 2
  // as a varint and 00 its value: a zero that is written out rather than dropped.
  EXPECT_EQ(std::string(reply->begin() + 17, reply->end()).find(std::string("\x10\x00", 2)), 3u)
      << "time_region follows the account id, encoded as 10 00";
  EXPECT_EQ(both.world_list_size(), 2);
  ASSERT_EQ(both.character_list_size(), 2);
  EXPECT_EQ(both.character_list(0).name(), "Rook");
  EXPECT_EQ(both.character_list(0).level(), 41);

  peer->Send(AccountRequest<CLIENT_VANTOR_WORLD_CHARACTER_INFO>(PacketType::CLIENT_VANTOR_WORLD_CHARACTER_INFO, 4242));
  reply = peer->ReadReply();
  ASSERT_TRUE(reply);
  ASSERT_EQ(TestPeer::CommandOf(*reply), Command(PacketType::VANTOR_CLIENT_WORLD_CHARACTER_INFO));
  const auto characters = TestPeer::PayloadOf<VANTOR_CLIENT_WORLD_CHARACTER_INFO>(*reply);
  ASSERT_EQ(characters.character_info_size(), 2);
  EXPECT_EQ(characters.character_info(1).name(), "Wren");

  peer->Send(SelectWorld(3));
  reply = peer->ReadReply();
  ASSERT_TRUE(reply);
  ASSERT_EQ(TestPeer::CommandOf(*reply), Command(PacketType::VANTOR_CLIENT_SELECT_WORLD));
  const auto selected = TestPeer::PayloadOf<VANTOR_CLIENT_SELECT_WORLD>(*reply);
  EXPECT_TRUE(selected.has_result());
  EXPECT_EQ(selected.result(), 0);
  EXPECT_EQ(selected.world_id(), 3u);
  EXPECT_EQ(selected.ip(), "10.0.0.3");
  EXPECT_EQ(selected.port(), 32003);
  EXPECT_EQ(selected.auth_key(), key);

  // The procedure's result travels as it is: a blocked account gets 2.
  Exec("UPDATE " + Vantor("account_tb") + " SET BlockReason = 9, BlockEndTime = UTC_TIMESTAMP() + INTERVAL 1 DAY");
  peer->Send(SelectWorld(7));
  reply = peer->ReadReply();
  ASSERT_TRUE(reply);
  // A blocked account is answered, not disconnected: the cancel request below uses the same
  // connection.
  EXPECT_EQ(TestPeer::PayloadOf<VANTOR_CLIENT_SELECT_WORLD>(*reply).result(), 2);

  // Cancel waiting answers the world recorded at authentication (the first listed), not the selected one.
  peer->Send(ClientFrame(PacketType::CLIENT_VANTOR_CANCEL_WAITING_INFO));
  reply = peer->ReadReply();
  ASSERT_TRUE(reply);
  ASSERT_EQ(TestPeer::CommandOf(*reply), Command(PacketType::VANTOR_MANAGER_CANCEL_WAITING_INFO));
  const auto cancelled = TestPeer::PayloadOf<VANTOR_MANAGER_CANCEL_WAITING_INFO>(*reply);
  EXPECT_EQ(cancelled.world_id(), 7u);
  EXPECT_EQ(cancelled.user_uid(), 4242u);

  // Catches a second answer to one of the requests above, which reading one reply for each would
  // miss.
  EXPECT_TRUE(peer->StaysQuiet(50ms));
  const std::string all = log_->All();
  EXPECT_EQ(all.find(key), std::string::npos) << "no log line carries the login key";
  // The searched text must keep the spelling Recieved, as the log lines have it.
  EXPECT_NE(all.find("]-> Recieved CLIENT_VANTOR_SERVICE_AUTH"), std::string::npos);
  EXPECT_NE(all.find("]-> Sending VANTOR_CLIENT_SELECT_WORLD"), std::string::npos);
}

TEST_F(GameServerTest, RefusalsAnswerOrEndTheConnectionAsEachRequires) {
  ArrangeAccount();
  const std::string key = LoginKey();
  // A length that runs past the end of the payload.
  const std::string notDecodable("\x0A\xFF", 2);
  // The frames in before bring a connection into the state the case needs, answer and ends
  // describe the outcome, and line is waited for unless it is empty.
  struct Case {
    const char* name;
    std::vector<Bytes> before;  // sent first, each answered
    Bytes request;
    std::optional<PacketType> answer;  // none: no answer at all
    bool ends;
    std::string line;  // a log line that must appear
  };
  // A login that does not fit gets VANTOR_CLIENT_SERVICE_AUTH_ERROR and the connection stays open,
  // while a request before authentication, for an unlisted world or for another account ends it
  // without an answer. Frames that cannot be parsed end it too; unregistered commands are only
  // logged.
  const Case cases[] = {
      {"wrong login key", {}, ServiceAuth("kim", "{00000000-0000-0000-0000-000000000000}"),
       PacketType::VANTOR_CLIENT_SERVICE_AUTH_ERROR, false, "Sending VANTOR_CLIENT_SERVICE_AUTH_ERROR"},
      {"absent login key", {}, ServiceAuth("kim", std::nullopt), PacketType::VANTOR_CLIENT_SERVICE_AUTH_ERROR, false, ""},
      {"key one character short", {}, ServiceAuth("kim", key.substr(0, 37)),
       PacketType::VANTOR_CLIENT_SERVICE_AUTH_ERROR, false, ""},
      {"unknown account", {}, ServiceAuth("nobody", key), PacketType::VANTOR_CLIENT_SERVICE_AUTH_ERROR, false, ""},
      {"world selection before authentication", {}, SelectWorld(3), std::nullopt, true,
       "Error handling CLIENT_VANTOR_SELECT_WORLD"},
      {"world selection after a refused authentication", {ServiceAuth("kim", "x")}, SelectWorld(3), std::nullopt,
       true, "Error handling CLIENT_VANTOR_SELECT_WORLD"},
      {"world that is not listed", {ServiceAuth("kim", key)}, SelectWorld(4), std::nullopt, true,
       "Error handling CLIENT_VANTOR_SELECT_WORLD"},
      {"characters before authentication", {},
       AccountRequest<CLIENT_VANTOR_WORLD_CHARACTER_INFO>(PacketType::CLIENT_VANTOR_WORLD_CHARACTER_INFO, 4242),
       std::nullopt, true, "Error handling CLIENT_VANTOR_WORLD_CHARACTER_INFO"},
      {"characters of another account", {ServiceAuth("kim", key)},
       AccountRequest<CLIENT_VANTOR_WORLD_CHARACTER_INFO>(PacketType::CLIENT_VANTOR_WORLD_CHARACTER_INFO, 4243),
       std::nullopt, true, "Error handling CLIENT_VANTOR_WORLD_CHARACTER_INFO"},
      {"worlds and characters of another account", {ServiceAuth("kim", key)},
       AccountRequest<CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO>(PacketType::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO, 1),
       std::nullopt, true, "Error handling CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO"},
      {"frame of 5 bytes", {}, Bytes{5, 0, 0, 0, 0}, std::nullopt, true,
       "Error parsing read packet, Header is too short"},
      {"payload that does not decode", {}, ClientFrame(PacketType::CLIENT_VANTOR_SERVICE_AUTH, notDecodable),
       std::nullopt, true, "Error parsing read packet, "},
      {"unknown command", {}, ClientFrame(PacketType::CLIENT_VANTOR_AUTH_CUSTOM_TOKEN, std::string("\x0A\x01x", 3)),
       std::nullopt, false, "Unregisterd packet: name: CLIENT_VANTOR_AUTH_CUSTOM_TOKEN"},
      {"command without a name", {}, ClientFrame(static_cast<PacketType>(60999)), std::nullopt, false,
       "Unregisterd packet: name: 60999"},
      {"cancel waiting with a payload that is not read", {},
       ClientFrame(PacketType::CLIENT_VANTOR_CANCEL_WAITING_INFO, std::string("\xFF\xFF\xFF", 3)),
       PacketType::VANTOR_MANAGER_CANCEL_WAITING_INFO, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so that an authentication in one case does not carry over to the next.
    auto peer = Connect();
    for (const auto& frame : c.before) {
      peer->Send(frame);
      // The wait matters: handlers of one connection overlap, so a request sent right behind the
      // authentication could run before it has finished.
      ASSERT_TRUE(peer->ReadReply());
    }
    peer->Send(c.request);
    if (c.answer) {
      auto reply = peer->ReadReply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(TestPeer::CommandOf(*reply), Command(*c.answer));
      if (*c.answer == PacketType::VANTOR_CLIENT_SERVICE_AUTH_ERROR) {
        // The result is the same for a wrong, absent or short key and for an unknown account, so
        // the answer does not tell which it was.
        EXPECT_EQ(TestPeer::PayloadOf<VANTOR_CLIENT_SERVICE_AUTH_ERROR>(*reply).result(), 1);
      }
    }
    if (c.ends) {
      EXPECT_TRUE(peer->WaitClosed());
    } else {
      // Still open, and unauthenticated after a refusal: cancel waiting shows world 2 / account 0.
      peer->Send(ClientFrame(PacketType::CLIENT_VANTOR_CANCEL_WAITING_INFO));
      auto reply = peer->ReadReply();
      ASSERT_TRUE(reply);
      const auto cancelled = TestPeer::PayloadOf<VANTOR_MANAGER_CANCEL_WAITING_INFO>(*reply);
      EXPECT_EQ(cancelled.user_uid(), 0u);
      EXPECT_TRUE(cancelled.has_world_id());
    }
    if (!c.line.empty()) {
      // The peer may see the close before the line is written, so this waits instead of looking
      // once.
      EXPECT_TRUE(log_->WaitFor(c.line));
    }
  }
}

TEST_F(GameServerTest, RefusalsAreLoggedAtError) {
  ArrangeAccount();
  auto peer = Connect();
  peer->Send(SelectWorld(3));
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(log_->WaitFor("]-> Error handling CLIENT_VANTOR_SELECT_WORLD, "));
  peer = Connect();
  // The length byte agrees with the 5 bytes sent, so the frame is complete and is refused because
  // it is shorter than the 17-byte header, not held back for more data.
  peer->Send(Bytes{5, 0, 1, 2, 3});
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(log_->WaitFor("]-> Error parsing read packet, Header is too short"));
  peer = Connect();
  peer->Send(ClientFrame(PacketType::CLIENT_VANTOR_AUTH_CUSTOM_TOKEN));
  EXPECT_TRUE(log_->WaitFor("Unregisterd packet: name: CLIENT_VANTOR_AUTH_CUSTOM_TOKEN"));
  // The entry also gives the command by number, 60000, and appears once for the one frame sent.
  EXPECT_EQ(log_->Count("Unregisterd packet: cmd:60000"), 1u);
  // The level depends on the kind of line: failures of a handler or of parsing are at Error, while
  // an unregistered command is at Information. The loop covers the lines of all three connections
  // above.
  for (const auto& line : log_->Lines()) {
    if (line.Text.find("Error ") != std::string::npos) {
      EXPECT_EQ(line.Level, LogLevel::Error) << line.Text;
    }
    if (line.Text.find("Unregisterd") != std::string::npos) {
      EXPECT_EQ(line.Level, LogLevel::Information);
      EXPECT_EQ(line.Text.find("Client["), std::string::npos) << "no connection prefix";
    }
  }
}

TEST_F(GameServerTest, EmptyWorldListFailsEveryServiceAuthentication) {
  ArrangeAccount();
  const std::string key = LoginKey();
  // The key fetched above is still the right one; what fails is the list, which is empty once no
  // world has a server. The connection then ends, whereas a wrong key would get an answer.
  Exec("DELETE FROM " + Vantor("server_tb"));
  auto peer = Connect();
  peer->Send(ServiceAuth("kim", key));
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(log_->WaitFor("Error handling CLIENT_VANTOR_SERVICE_AUTH"));
}

// Each of these handlers runs two statements on different connection objects at once; a
// database error in either ends the connection without an answer, and the pooled connections
// that ran them serve the next connection as before.
TEST_F(GameServerTest, ADatabaseErrorInOneOfTwoStatementsThatOverlapEndsTheConnection) {
  ArrangeAccount();
  const std::string key = LoginKey();
  struct Case {
    const char* name;
    std::string table;  // renamed away before the request, back after it
    bool authenticateFirst;
    Bytes request;
    std::string line;
  };
  // The last two cases take away one table each, so each of the two statements behind the worlds
  // and characters answer fails once while the other can succeed.
  const Case cases[] = {
      {"service authentication without worlds", Vantor("world_tb"), false, ServiceAuth("kim", key),
       "Error handling CLIENT_VANTOR_SERVICE_AUTH, "},
      {"world selection without worlds, the procedure answering", Vantor("world_tb"), true, SelectWorld(3),
       "Error handling CLIENT_VANTOR_SELECT_WORLD, "},
      {"worlds and characters without characters", Game("character_tb"), true,
       AccountRequest<CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO>(PacketType::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO, 4242),
       "Error handling CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO, "},
      {"worlds and characters without worlds", Vantor("world_tb"), true,
       AccountRequest<CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO>(PacketType::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO, 4242),
       "Error handling CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Connect();
    if (c.authenticateFirst) {
      peer->Send(ServiceAuth("kim", key));
      auto reply = peer->ReadReply();
      ASSERT_TRUE(reply);
      ASSERT_EQ(TestPeer::CommandOf(*reply), Command(PacketType::VANTOR_CLIENT_SERVICE_AUTH_V3));
    }
    // Two cases share one log line and log_ keeps the lines of earlier cases, so the count is
    // compared with its value just before the request. An increase of exactly one also shows that
    // the failure is logged once.
    const std::size_t before = log_->Count(c.line);
    // Between here and the rename back only EXPECT checks run; a failed ASSERT would return with
    // the table still renamed away.
    Exec("RENAME TABLE " + c.table + " TO " + c.table + "_away");
    peer->Send(c.request);
    EXPECT_TRUE(peer->WaitClosed());
    EXPECT_TRUE(Eventually([&] { return log_->Count(c.line) == before + 1; }));
    Exec("RENAME TABLE " + c.table + "_away TO " + c.table);

    // The whole road again on a fresh connection.
    peer = Connect();
    // The same key authenticates on one connection after another: an authentication does not use
    // it up.
    peer->Send(ServiceAuth("kim", key));
    auto reply = peer->ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(TestPeer::CommandOf(*reply), Command(PacketType::VANTOR_CLIENT_SERVICE_AUTH_V3));
    peer->Send(AccountRequest<CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO>(PacketType::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO, 4242));
    reply = peer->ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(TestPeer::PayloadOf<VANTOR_CLIENT_WORLD_AND_CHARACTER_INFO>(*reply).character_list_size(), 2);
    peer->Send(SelectWorld(3));
    reply = peer->ReadReply();
    ASSERT_TRUE(reply);
    const auto selected = TestPeer::PayloadOf<VANTOR_CLIENT_SELECT_WORLD>(*reply);
    EXPECT_EQ(selected.result(), 0);
    EXPECT_EQ(selected.ip(), "10.0.0.3");
    EXPECT_EQ(selected.auth_key(), key);
  }
}

TEST_F(GameServerTest, HandlersOfOneConnectionOverlapAndEveryFrameIsAnswered) {
  ArrangeAccount();
  const std::string key = LoginKey();
  auto peer = Connect();
  // Authentication, worlds and characters right behind it, and a flood of heartbeats: one read.
  Bytes burst = ServiceAuth("kim", key);
  for (int i = 0; i < 500; ++i) {
    const Bytes heartbeat = ClientFrame(PacketType::CLIENT_VANTOR_HEARTBEAT);
    burst.insert(burst.end(), heartbeat.begin(), heartbeat.end());
  }
  peer->Send(burst);
  auto reply = peer->ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(TestPeer::CommandOf(*reply), Command(PacketType::VANTOR_CLIENT_SERVICE_AUTH_V3));
  // Exactly 500, because the heartbeat at connect is sent by the server, not received. On the
  // sending side it adds one to the 500 answers, hence at least 501 below.
  EXPECT_TRUE(Eventually([&] { return log_->Count("Recieved CLIENT_VANTOR_HEARTBEAT") == 500; }));
  EXPECT_GE(log_->Count("Sending VANTOR_CLIENT_HEARTBEAT"), 501u);

  // A flood of requests that each wait for the database: reading pauses while too many run,
  // and every one is answered.
  Bytes flood;
  const Bytes request =
      AccountRequest<CLIENT_VANTOR_WORLD_CHARACTER_INFO>(PacketType::CLIENT_VANTOR_WORLD_CHARACTER_INFO, 4242);
  for (int i = 0; i < 1000; ++i) flood.insert(flood.end(), request.begin(), request.end());
  // The whole flood is sent before the first answer is read. The requests are identical, so the
  // number and command of the replies are checked, not their order.
  peer->Send(flood);
  for (int i = 0; i < 1000; ++i) {
    reply = peer->ReadReply();
    ASSERT_TRUE(reply) << i;
    ASSERT_EQ(TestPeer::CommandOf(*reply), Command(PacketType::VANTOR_CLIENT_WORLD_CHARACTER_INFO));
  }
}

TEST_F(GameServerTest, ConnectionsThatEndLeaveTheListAndDisposeEndsTheRest) {
  {
    // The inner scope ends all these connections when the vector is destroyed. Both ends of each
    // socket live in this process, so the test needs some 10000 free descriptors at its peak.
    std::vector<std::unique_ptr<TestPeer>> peers;
    // Made directly rather than through Connect, which would wait for the first heartbeat of each.
    for (int i = 0; i < 5000; ++i) peers.push_back(std::make_unique<TestPeer>(port_));
    EXPECT_TRUE(Eventually([&] { return listener_->ClientCount() == 5000; }, 30s)) << listener_->ClientCount();
  }
  EXPECT_TRUE(Eventually([&] { return listener_->ClientCount() == 0; }, 30s)) << listener_->ClientCount();

  auto first = Connect();
  auto second = Connect();
  // A connection can be served before it is entered in the list, so this wait makes sure that both
  // are listed when Dispose is called.
  EXPECT_TRUE(Eventually([&] { return listener_->ClientCount() == 2; }));
  listener_->Dispose();
  EXPECT_TRUE(log_->WaitFor("Vantor Server is disposing."));
  EXPECT_TRUE(first->WaitClosed());
  EXPECT_TRUE(second->WaitClosed());
  // The port no longer accepts connections after Dispose, so the constructor itself throws.
  EXPECT_THROW(TestPeer refused(port_), std::runtime_error);
  EXPECT_EQ(listener_->ClientCount(), 0u);
  // Disposing twice is allowed: the second call logs nothing more, and the count stays at 1.
  listener_->Dispose();
  EXPECT_EQ(log_->Count("Vantor Server is disposing."), 1u);
}

// Each connection holds a descriptor that the HTTP server and the databases need as well: one
// beyond the limit is closed at once, before its first heartbeat, and once an open one has
// ended a new one is served again.
TEST_F(GameServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  // SetUp has already started a host without this setting. It is taken down in the order of
  // TearDown, the listener first, before StartHost replaces it.
  listener_.reset();
  host_.reset();
  StartHost(redis_->EndPoint(), {{"VantorServerMaxConnections", "3"}});
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(Connect());
  {
    // The TCP connect itself succeeds; the refusal shows in that the 17 bytes of the heartbeat do
    // not come.
    TestPeer refused(port_);
    EXPECT_FALSE(refused.Read(17));
  }
  EXPECT_TRUE(log_->WaitFor("refused: 3 connections are open"));
  EXPECT_EQ(listener_->ClientCount(), 3u);
  peers.pop_back();
  // The server has to notice the close first, or the new connection could still be beyond the
  // limit.
  EXPECT_TRUE(Eventually([&] { return listener_->ClientCount() == 2; }));
  peers.push_back(Connect());
  // The connection is served (its first heartbeat came) on its own thread, possibly before the
  // accept loop has entered it in the list.
  EXPECT_TRUE(Eventually([&] { return listener_->ClientCount() == 3u; }));

  listener_.reset();
  host_.reset();
  // A limit of 0 is rejected at the start; it does not mean unlimited.
  EXPECT_ANY_THROW(StartHost(redis_->EndPoint(), {{"VantorServerMaxConnections", "0"}}));
}

TEST_F(GameServerTest, StatusServerAnswersTheUserCountOfWorldTwoAndCloses) {
  const std::uint16_t port = StartStatusServer();
  // This Redis is shared, so the key is state that can leak: the first case deletes a value left
  // behind, and the delete after the loops leaves none for other tests.
  Testing::RedisTestClient redis(redis_->Host, redis_->Port);
  struct Case {
    std::optional<std::string> stored;
    std::string answer;
  };
  // An absent key is answered as 0, and a negative number is passed on as it is.
  const Case cases[] = {{std::nullopt, "/TAVO/0/;"}, {"1234", "/TAVO/1234/;"}, {"-5", "/TAVO/-5/;"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    if (c.stored) {
      redis.Set(4, "2:WorldServer:UserCount", *c.stored);
    } else {
      redis.Delete(4, "2:WorldServer:UserCount");
    }
    TestPeer peer(port);
    // The answer comes whether the client sends something, as here, or nothing, as in the loop of
    // 200 below.
    peer.Send("bytes that are never read");
    const auto answer = peer.Read(c.answer.size());
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::string(answer->begin(), answer->end()), c.answer);
    EXPECT_TRUE(peer.WaitClosed());
  }
  // Many at once: each answered once and closed.
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < 200; ++i) peers.push_back(std::make_unique<TestPeer>(port));
  for (auto& peer : peers) {
    const auto answer = peer->Read(6);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::string(answer->begin(), answer->end()), "/TAVO/");
    EXPECT_TRUE(peer->WaitClosed());
  }
  redis.Delete(4, "2:WorldServer:UserCount");
  EXPECT_EQ(log_->Count("Error"), 0u) << log_->All();
}

TEST_F(GameServerTest, StatusServerWithRedisDownClosesWithoutAnswerAndGoesOn) {
  listener_.reset();
  host_.reset();
  // A server of its own, because the test kills it and the shared one is used by other tests.
  Testing::RedisTestServer privateRedis;
  privateRedis.Start();
  StartHost(privateRedis.EndPoint());
  const std::uint16_t port = StartStatusServer();
  {
    TestPeer peer(port);
    // A private server holds no user count, hence 0. The answer also proves that the status server
    // worked before the kill, so the failures below come from the missing Redis.
    EXPECT_EQ(peer.Read(9), (Bytes{'/', 'T', 'A', 'V', 'O', '/', '0', '/', ';'}));
  }
  privateRedis.Kill();
  // The second round shows that the server still accepts connections after the first failure.
  for (int i = 0; i < 2; ++i) {
    TestPeer peer(port);
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_FALSE(peer.Read(1, 10ms));
  }
  // Two connections and two entries: each failure is logged once.
  EXPECT_EQ(log_->Count("Error when processing status client"), 2u) << log_->All();
}

}  // namespace
}  // namespace VantorServer
