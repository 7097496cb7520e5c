// Shutdown of the built server while clients keep arriving on every port, and while requests
// wait for a database that does not answer: the process ends with status 0, writes its
// disposal lines and reports no failure (built with the sanitizers, no report either).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/MySqlTestSupport.h"
#include "integration/RedisTestServer.h"
#include "protocol/packet_auth.pb.h"
#include "servers/ServerTestSupport.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/Files.h"
#include "support/ServerFolderTest.h"

namespace VantorServer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::ChildProcess;
using Testing::ClientFrame;
using Testing::TestPeer;
using Testing::WriteFile;

struct Ports {
  std::uint16_t status = Testing::FreePort();
  std::uint16_t game = Testing::FreePort();
  std::uint16_t api = Testing::FreePort();
};

// The config.json of a server on `ports`, with `connectionStrings` ("name": "text", ...)
// beside the test Redis, and `more` keys ("key": value, ...).
std::string Config(const Ports& ports, const std::string& redis, const std::string& connectionStrings = "",
                   const std::string& more = "") {
  return "{ " + more + R"("ConnectionStrings": { )" + connectionStrings + R"("redis": ")" + redis +
         R"(" }, "StatusServerIPAddress": "127.0.0.1", "StatusServerPort": )" + std::to_string(ports.status) +
         R"(, "VantorServerListenPort": )" + std::to_string(ports.game) +
         R"(, "APIListenPort": )" + std::to_string(ports.api) + " }";
}

// Clients that connect to one port and drop the connection at once (with a reset, so that
// the test leaves no sockets waiting behind it), every other one after part of a request.
// Bounded in count; stopped and joined by the destructor.
class ConnectionStorm {
 public:
  static constexpr int kConnectionsPerClient = 20'000;

  void Add(std::uint16_t port, std::string partial) {
    clients_.emplace_back([this, port, partial] { Run(port, partial); });
  }
  ~ConnectionStorm() {
    stop_ = true;
    for (auto& client : clients_) client.join();
  }
  std::size_t Connections() const { return connections_; }

 private:
  void Run(std::uint16_t port, const std::string& partial) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kConnectionsPerClient && !stop_; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ++connections_;
        if (i % 2 == 0) ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      } else {
        std::this_thread::sleep_for(1ms);  // refused: the server is going or gone
      }
      ::close(fd);
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::vector<std::thread> clients_;
};

// What every shutdown must show: status 0, the disposal lines in their order, no failure,
// and nothing on standard error (where a sanitizer report would be).
void ExpectCleanShutdown(const ChildProcess& child) {
  EXPECT_TRUE(child.Exited()) << "signal " << child.TermSignal() << "\n" << child.Err();
  EXPECT_EQ(child.ExitCode(), 0) << child.Err();
  const std::size_t stopping = child.Out().find("Application is shutting down...");
  const std::size_t disposing = child.Out().find("      Vantor Server is disposing.\n");
  EXPECT_NE(stopping, std::string::npos);
  EXPECT_NE(disposing, std::string::npos);
  EXPECT_LT(stopping, disposing);
  EXPECT_EQ((child.Out() + child.Err()).find("Unhandled Exception"), std::string::npos) << child.Err();
  EXPECT_EQ(child.Out().find("Error in Status Listener"), std::string::npos);
  EXPECT_TRUE(child.Err().empty()) << child.Err();
}

class ShutdownTest : public Testing::ServerFolderTest {
 protected:
  ShutdownTest() : ServerFolderTest("vantor-shutdown-") {}
  void SetUp() override {
    redis_ = Testing::SharedRedis::FromEnvironment();
    ASSERT_TRUE(redis_) << "VANTOR_TEST_REDIS_* not set: run the test script";
    ServerFolderTest::SetUp();
  }

  std::optional<Testing::SharedRedis> redis_;
};

TEST_F(ShutdownTest, SignalsDuringAConnectionStormOnEveryPort) {
  // Each round stops the server while four clients per port connect and drop as fast as
  // they can: connections are accepted while the listeners stop and the container disposes.
  const int signals[] = {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGTERM, SIGINT};
  const std::string gameHead("\x30\x00\x00\x00\x00", 5);  // the start of a frame's header
  for (std::size_t round = 0; round < std::size(signals); ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", signal " + std::to_string(signals[round]));
    const Ports ports;
    WriteFile(Work() / "config.json", Config(ports, redis_->EndPoint()));
    ChildProcess child(exe_, {}, Work());
    ASSERT_TRUE(child.WaitForOutput("Application started.", 30s)) << child.Out() << child.Err();
    {
      ConnectionStorm storm;
      for (int i = 0; i < 4; ++i) {
        storm.Add(ports.game, gameHead);
        storm.Add(ports.status, "x");
        storm.Add(ports.api, "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Len");
      }
      std::this_thread::sleep_for(300ms);
      child.Signal(signals[round]);
      child.Wait(60s);
      EXPECT_GT(storm.Connections(), 0u);
    }
    ExpectCleanShutdown(child);
    if (HasFailure()) break;  // one round's output is enough to read
  }
}

// Stops the test MariaDB with SIGSTOP for as long as it lives, and lets it go on in every
// path out of the test.
class PausedDatabase {
 public:
  PausedDatabase() {
    const char* state = std::getenv("VANTOR_TEST_STATE");
    if (!state) throw std::runtime_error("VANTOR_TEST_STATE not set: run the test script");
    std::ifstream pidFile(fs::path(state) / "mysql" / "mariadbd.pid");
    pidFile >> pid_;
    std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
    std::string name;
    comm >> name;
    if (pid_ <= 0 || name != "mariadbd") throw std::runtime_error("no running mariadbd in " + std::string(state));
    if (::kill(pid_, SIGSTOP) != 0) throw std::runtime_error("cannot pause mariadbd");
  }
  ~PausedDatabase() { ::kill(pid_, SIGCONT); }
  PausedDatabase(const PausedDatabase&) = delete;
  PausedDatabase& operator=(const PausedDatabase&) = delete;

 private:
  pid_t pid_ = 0;
};

std::string LoginRequest(const std::string& account) {
  const std::string body = "account=" + account + "&password=secret1";
  return "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

Testing::Bytes ServiceAuth(const std::string& account) {
  TavoMobile::CLIENT_VANTOR_SERVICE_AUTH auth;
  auth.set_player_key(account);
  auth.set_token_id("{00000000-0000-0000-0000-000000000000}");
  return ClientFrame(PacketType::CLIENT_VANTOR_SERVICE_AUTH, auth);
}

TEST_F(ShutdownTest, SigtermWhileRequestsWaitForAPausedDatabase) {
  VANTOR_REQUIRE_MYSQL();
  Testing::PrivateDatabases databases;
  databases.Admin().Exec("INSERT INTO `" + databases.Vantor +
                         "`.world_tb (WorldUID, WorldState, WorldName, OrderNum) VALUES (2, 1, 'Boreal', 10)");
  const std::string connections =
      R"("qx_user_db": ")" + Testing::ConnectionStringFor(databases.User) + R"(", "qx_vantor_db": ")" +
      Testing::ConnectionStringFor(databases.Vantor, "Allow User Variables=true") + R"(", "qx_game_db": ")" +
      Testing::ConnectionStringFor(databases.Game) + R"(", )";
  const Ports ports;
  // The HTTP server waits a second, not five, for the requests that will never finish.
  WriteFile(Work() / "config.json", Config(ports, redis_->EndPoint(), connections,
                                           R"("HttpServer": { "Limits": { "ShutdownGracePeriodSeconds": 1 } }, )"));
  ChildProcess child(exe_, {}, Work());
  ASSERT_TRUE(child.WaitForOutput("Application started.", 30s)) << child.Out() << child.Err();
  {
    // A connection in the pools first, so that the statements below wait on it: the logins'
    // statement is prepared on it while the database is paused, and waits in the middle of
    // that; the other requests wait for connections of their own.
    TestPeer game(ports.game);
    game.Send(ServiceAuth("nobody"));
    game.ReadReply();  // a refusal, or the end of the connection: its statements have run
  }

  std::vector<std::unique_ptr<TestPeer>> waiting;
  std::chrono::steady_clock::duration took{};
  {
    PausedDatabase paused;
    for (int i = 0; i < 6; ++i) {
      waiting.push_back(std::make_unique<TestPeer>(ports.api));
      waiting.back()->Send(LoginRequest("waiting" + std::to_string(i)));
      waiting.push_back(std::make_unique<TestPeer>(ports.game));
      waiting.back()->Send(ServiceAuth("waiting" + std::to_string(i)));
    }
    std::this_thread::sleep_for(300ms);  // the statements are sent and wait for their answers
    const auto signalled = std::chrono::steady_clock::now();
    child.Signal(SIGTERM);
    // While the HTTP server waits for its requests, the status server still answers.
    ASSERT_TRUE(child.WaitForOutput("Application is shutting down...", 10s)) << child.Out();
    TestPeer status(ports.status);
    const auto answer = status.Read(6);
    EXPECT_TRUE(answer && std::string(answer->begin(), answer->end()) == "/TAVO/");
    child.Wait(40s);
    took = std::chrono::steady_clock::now() - signalled;
  }
  // The HTTP server's grace period (1 s, then 1 s for aborted connections) and the worker
  // pool's drain period (2 s), and no waiting for the database beyond them.
  EXPECT_LT(took, 15s);
  ExpectCleanShutdown(child);
}

}  // namespace
}  // namespace VantorServer
