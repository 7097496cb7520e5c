// The whole road of one login on one running server process, as a player's machine walks it:
// registration and logins over HTTP (HTTP/1.1, h2 over TLS by ALPN, h2 by prior knowledge),
// the game-client server from service authentication to world selection, the status server,
// and SIGINT; against the real MariaDB and Redis.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "data/Helpers.h"
#include "data/UserService.h"
#include "integration/MySqlTestSupport.h"
#include "integration/RedisTestServer.h"
#include "protocol/packet_auth.pb.h"
#include "servers/ServerTestSupport.h"
#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/ShellCommand.h"

namespace VantorServer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace TavoMobile;
using Testing::ChildProcess;
using Testing::ClientFrame;
using Testing::TestPeer;
using Testing::WriteFile;

using Testing::RunCommand;

// Kills the server and ends the test program when the road has not ended in time, so that
// a hang anywhere cannot hold up a CI run.
class Watchdog {
 public:
  // The thread starts inside this constructor and uses the other members at once, which works
  // because thread_ is declared last and so is initialised last. It also keeps a reference to the
  // child, so a Watchdog must be declared after its ChildProcess and be destroyed before it.
  Watchdog(ChildProcess& child, std::chrono::seconds limit)
      : thread_([this, &child, limit] {
          std::unique_lock lock(mutex_);
          // The predicate is tested before the first sleep and after each wake-up, so a road that
          // ended before this thread got here returns at once, and a spurious wake-up does not
          // count as the end. False means the limit passed with done_ still unset.
          if (ended_.wait_for(lock, limit, [this] { return done_; })) return;
          // The kill has to come before the abort, which runs no destructors: the server would
          // otherwise outlive the test program.
          child.Signal(SIGKILL);
          std::fprintf(stderr, "WholeRoadTest: no end after %lld s, server killed\n",
                       static_cast<long long>(limit.count()));
          std::abort();
        }) {}
  // Runs on every way out of the test body, a failed ASSERT included. done_ is set under the mutex
  // so that the change cannot fall between the thread's test of it and its sleep, where the
  // notification would be lost. The join comes last because the thread still uses the members.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

// All four strings stay empty when the output holds no trailer, so a failed request shows up as a
// mismatch in the caller's checks.
struct CurlAnswer {
  std::string body;
  std::string version;  // curl's %{http_version}: "1.1", "2"
  std::string status;
  std::string contentType;
};

// One POST of a form through the curl program; `options` chooses the protocol.
CurlAnswer CurlPost(const std::string& options, const std::string& url, const std::string& form) {
  // The form and the URL stand in single quotes in the command line, so neither may contain one.
  // The -w text puts a line break and three fields after the body, for example {"status":1}, then
  // on a new line "1.1 200 application/json".
  const std::string text = RunCommand("curl -s --max-time 10 " + options + " -d '" + form +
                                      "' -w '\\n%{http_version} %{http_code} %{content_type}' '" + url + "'");
  CurlAnswer answer;
  // The last line break is the one from -w, so a body with line breaks of its own stays whole.
  const std::size_t end = text.rfind('\n');
  if (end == std::string::npos) return answer;
  answer.body = text.substr(0, end);
  std::istringstream trailer(text.substr(end + 1));
  // Extraction stops at white space: "application/json; charset=utf-8" would be kept as
  // "application/json;", so comparing with "application/json" also rejects an added charset.
  trailer >> answer.version >> answer.status >> answer.contentType;
  return answer;
}

class WholeRoadTest : public Testing::PrivateDatabaseTest {
 protected:
  void SetUp() override {
    PrivateDatabaseTest::SetUp();
    // A failed ASSERT in the base class only leaves the base's SetUp; without this test the set-up
    // would go on without its databases.
    if (HasFatalFailure()) return;
    redis_ = Testing::SharedRedis::FromEnvironment();
    ASSERT_TRUE(redis_) << "VANTOR_TEST_REDIS_* not set: run the test script";
    root_ = fs::temp_directory_path() / ("vantor-road-" + std::to_string(getpid()));
    // Process ids are reused, so an earlier run that was killed may have left a folder of this
    // name.
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "work");
    exe_ = root_ / "bin" / "VantorServer";
    fs::copy_file(VANTOR_SERVER_EXE, exe_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path Work() const { return root_ / "work"; }
  void Exec(const std::string& sql) { databases_->Admin().Exec(sql); }

  // Makes a self-signed certificate and its key, then packs both into api.pfx. With -nodes the key
  // is not encrypted, so the second command does not stop to ask for a passphrase. The password
  // goes unquoted into the command line and must hold no characters special to a shell.
  void MakeCertificate(const std::string& password) {
    const std::string d = Work().string();
    RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/key.pem -out " + d +
               "/cert.pem -subj /CN=localhost -days 2 2>/dev/null");
    RunCommand("openssl pkcs12 -export -in " + d + "/cert.pem -inkey " + d + "/key.pem -out " + d +
               "/api.pfx -passout pass:" + password + " 2>&1");
  }

  std::optional<Testing::SharedRedis> redis_;
  fs::path root_;
  fs::path exe_;
};

TEST_F(WholeRoadTest, RegisterLogInSelectAWorldAndStop) {
  // Two worlds and their entry servers, as the cluster's other services write them.
  Exec("INSERT INTO `" + databases_->Vantor + "`.world_tb (WorldUID, WorldState, WorldName, OrderNum) VALUES " +
       "(1, 1, 'Aster', 20), (2, 1, 'Boreal', 10)");
  Exec("INSERT INTO `" + databases_->Vantor + "`.server_tb (WorldUID, ServerType, PublicServerIP, PublicServerPort) " +
       "VALUES (1, 3, '10.0.0.1', 32001), (2, 3, '10.0.0.2', 32002)");

  const std::string pfxPassword = "pfx-road-secret";
  MakeCertificate(pfxPassword);
  // Output of the openssl commands is ignored above, so this is where their failure is noticed.
  ASSERT_TRUE(fs::exists(Work() / "api.pfx"));
  const std::uint16_t apiPort = Testing::FreePort();
  const std::uint16_t tlsPort = Testing::FreePort();
  const std::uint16_t gamePort = Testing::FreePort();
  const std::uint16_t statusPort = Testing::FreePort();
  std::string connections;
  for (const auto& [key, value] : ConnectionStrings()) {
    // "ConnectionStrings:x" becomes "x"; a key without a colon stays whole, since npos + 1 wraps
    // to 0. Each entry ends in a comma because the redis entry follows. Values are copied without
    // JSON escaping.
    connections += "\"" + key.substr(key.find(':') + 1) + "\": \"" + value + "\", ";
  }
  WriteFile(Work() / "config.json",
            "{ \"ConnectionStrings\": { " + connections + "\"redis\": \"" + redis_->EndPoint() + "\" },\n" +
                "  \"StatusServerIPAddress\": \"127.0.0.1\", \"StatusServerPort\": " + std::to_string(statusPort) +
                ", \"VantorServerListenPort\": " + std::to_string(gamePort) +
                ",\n  \"APIListenPort\": " + std::to_string(apiPort) + ", \"APIUseTls\": true, \"APITlsListenPort\": " +
                std::to_string(tlsPort) + ", \"APITlsPFXCertificateFile\": \"api.pfx\", \"APITlsPFXPassword\": \"" +
                pfxPassword + "\" }");

  ChildProcess child(exe_, {}, Work());
  Watchdog watchdog(child, 120s);
  // Nothing may connect before this line appears, or a refused connection would look like a
  // failure of the login.
  ASSERT_TRUE(child.WaitForOutput("Application started.", 20s)) << child.Out() << child.Err();

  const std::string name = "roadrunner";
  const std::string password = "Road-pass-71";
  const std::string plain = "http://127.0.0.1:" + std::to_string(apiPort);
  const std::string tls = "https://127.0.0.1:" + std::to_string(tlsPort);

  const CurlAnswer registered =
      CurlPost("--http1.1", plain + "/register", "username=" + name + "&password=" + password + "&email=r@example.com");
  EXPECT_EQ(registered.status, "200");
  EXPECT_EQ(registered.contentType, "application/json");
  // The match holds iterators into registered.body, not copies, so that string must stay alive and
  // unchanged while registeredId is in use.
  const std::smatch registeredId = [&] {
    std::smatch match;
    std::regex_match(registered.body, match,
                     std::regex(R"(\{"status":1,"return_code":"success","return_msg":"success","user_id":(\d+)\})"));
    return match;
  }();
  // An smatch has size 0 without a match, and here 2 with one: the whole text and the id.
  ASSERT_EQ(registeredId.size(), 2u) << registered.body;
  const std::string accountUid = registeredId[1];
  // The account row of the vantor database belongs to the cluster's other services.
  Exec("INSERT INTO `" + databases_->Vantor + "`.account_tb (AccountUID, AccountName) VALUES (" + accountUid + ", '" +
       name + "')");

  struct Variant {
    const char* name;
    std::string options;
    std::string url;
    const char* version;
  };
  const Variant variants[] = {
      {"HTTP/1.1", "--http1.1", plain, "1.1"},
      {"h2 over TLS, chosen by ALPN", "--http2 -k", tls, "2"},
      {"h2 by prior knowledge", "--http2-prior-knowledge", plain, "2"},
  };
  std::vector<std::string> keys;
  const std::regex loginText(
      R"re(\{"status":1,"return_code":"success","return_msg":"success","user_id":(\d+),"token":"(\{[0-9a-f-]{36}\})"\})re");
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    const CurlAnswer login = CurlPost(v.options, v.url + "/login", "account=" + name + "&password=" + password);
    // With --http2 curl may settle for HTTP/1.1 when the server does not offer h2, and the login
    // would still succeed; only the version shows which protocol was used.
    EXPECT_EQ(login.version, v.version);
    EXPECT_EQ(login.status, "200");
    EXPECT_EQ(login.contentType, "application/json");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(login.body, match, loginText)) << login.body;
    EXPECT_EQ(match[1], accountUid);
    keys.push_back(match[2]);
  }
  // Sent after the good logins, so the authentication below also shows that a refused login leaves
  // the last key valid.
  const CurlAnswer refused = CurlPost("--http1.1", plain + "/login", "account=" + name + "&password=wrong");
  EXPECT_EQ(refused.body, UserService::kLoginFailedText);
  // A reference into the vector: adding to keys after this point could leave it dangling.
  const std::string& key = keys.back();  // each login replaces the account's key

  TestPeer game(gamePort);
  ASSERT_TRUE(game.Read(17));  // the server's first heartbeat
  CLIENT_VANTOR_SERVICE_AUTH auth;
  auth.set_player_key(name);
  auth.set_token_id(key);
  auth.set_device("road");
  game.Send(ClientFrame(PacketType::CLIENT_VANTOR_SERVICE_AUTH, auth));
  auto reply = game.ReadReply();
  ASSERT_TRUE(reply);
  // The command number is checked before the payload is parsed, because protobuf can often parse
  // the bytes of a different message without an error.
  ASSERT_EQ(TestPeer::CommandOf(*reply), 152);
  const auto authorised = TestPeer::PayloadOf<VANTOR_CLIENT_SERVICE_AUTH_V3>(*reply);
  EXPECT_EQ(std::to_string(authorised.user_uid()), accountUid);
  EXPECT_EQ(authorised.player_key(), name);
  ASSERT_EQ(authorised.world_list_size(), 2);
  EXPECT_EQ(authorised.world_list(0).index(), 1);
  // Aster comes first although its OrderNum, 20, is above Boreal's 10, so the list is not in
  // ascending OrderNum.
  EXPECT_EQ(authorised.world_list(0).name(), "Aster");
  EXPECT_EQ(authorised.world_list(1).name(), "Boreal");

  CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO both;
  both.set_account_uid(authorised.user_uid());
  game.Send(ClientFrame(PacketType::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO, both));
  reply = game.ReadReply();
  ASSERT_TRUE(reply);
  ASSERT_EQ(TestPeer::CommandOf(*reply), 181);
  const auto worldsAndCharacters = TestPeer::PayloadOf<VANTOR_CLIENT_WORLD_AND_CHARACTER_INFO>(*reply);
  EXPECT_EQ(worldsAndCharacters.world_list_size(), 2);
  EXPECT_EQ(worldsAndCharacters.character_list_size(), 0) << "a new account has no characters";

  CLIENT_VANTOR_WORLD_CHARACTER_INFO characters;
  characters.set_account_uid(authorised.user_uid());
  game.Send(ClientFrame(PacketType::CLIENT_VANTOR_WORLD_CHARACTER_INFO, characters));
  reply = game.ReadReply();
  ASSERT_TRUE(reply);
  ASSERT_EQ(TestPeer::CommandOf(*reply), 166);
  EXPECT_EQ(TestPeer::PayloadOf<VANTOR_CLIENT_WORLD_CHARACTER_INFO>(*reply).character_info_size(), 0);

  CLIENT_VANTOR_SELECT_WORLD select;
  select.set_world_id(2);
  game.Send(ClientFrame(PacketType::CLIENT_VANTOR_SELECT_WORLD, select));
  reply = game.ReadReply();
  ASSERT_TRUE(reply);
  ASSERT_EQ(TestPeer::CommandOf(*reply), 157);
  const auto selected = TestPeer::PayloadOf<VANTOR_CLIENT_SELECT_WORLD>(*reply);
  // An unset field would also read as 0, so its presence is checked apart from its value.
  EXPECT_TRUE(selected.has_result());
  EXPECT_EQ(selected.result(), 0);
  EXPECT_EQ(selected.world_id(), 2u);
  EXPECT_EQ(selected.ip(), "10.0.0.2");
  EXPECT_EQ(selected.port(), 32002);
  EXPECT_EQ(selected.auth_key(), key);

  game.Send(ClientFrame(PacketType::CLIENT_VANTOR_CANCEL_WAITING_INFO));
  reply = game.ReadReply();
  ASSERT_TRUE(reply);
  ASSERT_EQ(TestPeer::CommandOf(*reply), 164);
  const auto cancelled = TestPeer::PayloadOf<VANTOR_MANAGER_CANCEL_WAITING_INFO>(*reply);
  EXPECT_EQ(std::to_string(cancelled.user_uid()), accountUid);
  EXPECT_EQ(cancelled.world_id(), 1u) << "the first world listed at authentication";

  {
    TestPeer status(statusPort);
    // The answer's length varies with its number, so it is read byte by byte until a read yields
    // nothing; the match then covers the whole answer and rejects trailing bytes.
    std::string answer;
    while (auto byte = status.Read(1, 5s)) answer.push_back(static_cast<char>((*byte)[0]));
    EXPECT_TRUE(std::regex_match(answer, std::regex(R"(/TAVO/\d+/;)"))) << answer;
  }

  // The game connection is still open here on purpose: the stop must close it and not wait for the
  // client to leave.
  child.Signal(SIGINT);
  EXPECT_TRUE(game.WaitClosed(10s)) << "the game connection ends with the server";
  child.Wait(30s);
  EXPECT_TRUE(child.Exited()) << child.Out() << child.Err();
  EXPECT_EQ(child.ExitCode(), 0) << child.Err();
  EXPECT_NE(child.Out().find("      Vantor Server is disposing.\n"), std::string::npos) << child.Out();
  EXPECT_TRUE(child.Err().empty()) << child.Err();
  EXPECT_FALSE(fs::exists(root_ / "bin" / "ExceptionLog.txt"));

  // Taken after the child has ended, so the searches for secrets cover the shutdown output too.
  const std::string console = child.Out() + child.Err();
  EXPECT_NE(console.find("User Login(" + name + ", 127.0.0.1) => OK (UserId: " + accountUid + ")"),
            std::string::npos)
      << console;
  // The hash is looked for both as Helpers::Hash returns it and in lower case, since find is
  // case-sensitive.
  std::string hash = Helpers::Hash(password);
  const std::string upper = hash;
  for (char& c : hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& secret : {password, hash, upper, pfxPassword}) {
    EXPECT_EQ(console.find(secret), std::string::npos) << secret;
  }
  for (const std::string& issued : keys) {
    // Cuts the braces off the 38-character token, so a key logged with or without them is found.
    // Keys already replaced by a later login are checked as well.
    EXPECT_EQ(console.find(issued.substr(1, 36)), std::string::npos) << "login key " << issued;
  }
}

}  // namespace
}  // namespace VantorServer
