// The game-client and status servers in the built executable: what a client sees from start
// to SIGINT, and how each start-up failure of the two servers ends the process.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "integration/RedisTestServer.h"
#include "servers/ServerTestSupport.h"
#include "support/ServerFolderTest.h"
#include "support/ChildProcess.h"
#include "support/Files.h"

namespace VantorServer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::ChildProcess;
using Testing::TestPeer;
using Testing::WriteFile;

// A port held by the test for as long as the object lives.
class BusyPort {
 public:
  BusyPort() : port_(Testing::FreePort()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
  }
  // Closing the socket gives the port back, so the object must outlive every child that is meant
  // to collide with it.
  ~BusyPort() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }

 private:
  std::uint16_t port_;
  int fd_ = -1;
};

class ServersTest : public Testing::ServerFolderTest {
 protected:
  ServersTest() : ServerFolderTest("vantor-servers-") {}
  // The Redis check comes first: a failed ASSERT leaves SetUp, and googletest then skips the test
  // body, so the tests can use redis_ without checking it.
  void SetUp() override {
    redis_ = Testing::SharedRedis::FromEnvironment();
    ASSERT_TRUE(redis_) << "VANTOR_TEST_REDIS_* not set: run the test script";
    ServerFolderTest::SetUp();
  }
  // The log is expected in the "bin" folder under the root, not in the work folder where
  // config.json lies.
  fs::path ExceptionLog() const { return root_ / "bin" / "ExceptionLog.txt"; }

  std::optional<Testing::SharedRedis> redis_;
};

TEST_F(ServersTest, ClientsAreServedUntilSigintEndsTheGameServer) {
  const std::uint16_t statusPort = Testing::FreePort();
  const std::uint16_t gamePort = Testing::FreePort();
  WriteFile(Work() / "config.json", R"({ "ConnectionStrings": { "redis": ")" + redis_->EndPoint() +
                                        R"(" }, "StatusServerIPAddress": "127.0.0.1", "StatusServerPort": )" +
                                        std::to_string(statusPort) + R"(, "VantorServerListenPort": )" +
                                        std::to_string(gamePort) + " }");
  ChildProcess child(exe_, {}, Work());
  ASSERT_TRUE(child.WaitForOutput("Application started.", 20s)) << child.Out() << child.Err();
  EXPECT_NE(child.Out().find("      Vantor Server Listening on 0.0.0.0:" + std::to_string(gamePort) + "\n"),
            std::string::npos);
  EXPECT_NE(child.Out().find("info: Program[0]\n      Vantor Server is Running.\n"), std::string::npos);

  // The client sends nothing: the server must send the 17-byte heartbeat frame of its own accord
  // after accepting. This peer stays open until the shutdown below.
  TestPeer game(gamePort);
  const auto heartbeat = game.Read(17);
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(TestPeer::CommandOf(*heartbeat), 28037);
  ASSERT_TRUE(child.WaitForOutput("]-> Accepted Connection from 127.0.0.1:", 10s)) << child.Out();
  EXPECT_NE(child.Out().find("      New Client connected to Vantor Server on 127.0.0.1:"), std::string::npos);
  // The first accepted client gets the number 1.
  EXPECT_NE(child.Out().find("info: VantorServer.VantorClient[0]\n      Client[1]-> Accepted Connection from"),
            std::string::npos)
      << child.Out();
  EXPECT_NE(child.Out().find("      Status Server listening on 127.0.0.1:" + std::to_string(statusPort) + "\n"),
            std::string::npos);
  {
    // The status server also answers without a request, with exactly six bytes. The scope drops
    // this connection before the signal, leaving only the game client connected.
    TestPeer status(statusPort);
    const auto answer = status.Read(6);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::string(answer->begin(), answer->end()), "/TAVO/");
  }

  child.Signal(SIGINT);
  // The server has to close the open game connection itself while it stops; the test never closes
  // it first.
  EXPECT_TRUE(game.WaitClosed(10s));
  child.Wait();
  EXPECT_TRUE(child.Exited()) << child.Err();
  EXPECT_EQ(child.ExitCode(), 0);
  const std::size_t stopping = child.Out().find("Application is shutting down...");
  const std::size_t disposing = child.Out().find("      Vantor Server is disposing.\n");
  EXPECT_NE(stopping, std::string::npos);
  EXPECT_NE(disposing, std::string::npos) << child.Out();
  // The host announces the shutdown before the game server is disposed, so the positions must be
  // in this order.
  EXPECT_LT(stopping, disposing);
  EXPECT_TRUE(child.Err().empty()) << child.Err();
  EXPECT_FALSE(fs::exists(ExceptionLog()));
}

TEST_F(ServersTest, StartUpFailuresOfTheServersEndTheProcess) {
  // Lives through the whole loop, so the port is still taken when the two "in use" cases run.
  BusyPort busy;
  const std::string redis = R"("ConnectionStrings": { "redis": ")" + redis_->EndPoint() + R"(" })";
  // The two ports are chosen once and shared by several cases. That works because the cases run
  // one after another, each child having ended before the next starts.
  const std::string freePorts = R"("StatusServerPort": )" + std::to_string(Testing::FreePort()) +
                                R"(, "VantorServerListenPort": )" + std::to_string(Testing::FreePort());
  // The keys are JSON members without the outer braces. crashReport also decides where the message
  // is sought: in standard output when true, in standard error when false.
  struct Case {
    const char* name;
    std::string keys;
    bool crashReport;  // through the handler of unhandled exceptions, else fail-fast only
    std::string message;
    // The status server binds on a thread of its own: the game server may be running by then.
    bool mayBeRunning = false;
  };
  // Each case breaks one setting and keeps those read before it usable, so that the intended
  // failure is the one reached. The first leaves out the connection strings altogether. Only the
  // game port in use ends without a crash report, and only the status port in use allows the
  // running line.
  const Case cases[] = {
      {"no Redis", freePorts, true, "Redis host not specified"},
      {"unreachable Redis", R"("ConnectionStrings": { "redis": "127.0.0.1:1,connectTimeout=500" }, )" + freePorts,
       true, "Unhandled Exception occured: "},
      {"status address", redis + R"(, "StatusServerIPAddress": "no address", )" + freePorts, true,
       "An invalid IP address was specified."},
      {"status port text", redis + R"(, "StatusServerPort": "abc")", true,
       "Failed to convert configuration value at 'StatusServerPort' to type 'System.Int32'."},
      {"game port out of range", redis + R"(, "StatusServerPort": )" + std::to_string(Testing::FreePort()) +
                                     R"(, "VantorServerListenPort": 70000)", true,
       "Specified argument was out of the range of valid values. (Parameter 'port')"},
      {"game port in use", redis + R"(, "StatusServerPort": )" + std::to_string(Testing::FreePort()) +
                               R"(, "VantorServerListenPort": )" + std::to_string(busy.Port()), false,
       "Address already in use"},
      {"status port in use", redis + R"(, "StatusServerPort": )" + std::to_string(busy.Port()) +
                                 R"(, "VantorServerListenPort": )" + std::to_string(Testing::FreePort()), true,
       "Address already in use", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A log left by the previous case would make the existence check below pass or fail wrongly.
    fs::remove(ExceptionLog());
    WriteFile(Work() / "config.json", "{ " + c.keys + " }");
    ChildProcess child(exe_, {}, Work());
    child.Wait(30s);
    EXPECT_EQ(child.TermSignal(), SIGABRT) << child.Out() << child.Err();
    // "Running" must not have been logged, except where the status server's own thread may fail
    // after the game server has started.
    if (!c.mayBeRunning) {
      EXPECT_EQ(child.Out().find("Vantor Server is Running."), std::string::npos) << child.Out();
    }
    // rfind with position 0 can match only at the very start, so nothing may precede this text on
    // standard error, with or without a crash report.
    EXPECT_EQ(child.Err().rfind("Unhandled Exception: ", 0), 0u) << child.Err();
    EXPECT_EQ(fs::exists(ExceptionLog()), c.crashReport);
    const std::string shown = c.crashReport ? child.Out() : child.Err();
    EXPECT_NE(shown.find(c.message), std::string::npos) << shown;
    // Every one of them comes after the banner, which the console writes out before the report.
    const std::size_t banner = child.Out().find("=         Vantor Server        =");
    EXPECT_NE(banner, std::string::npos) << child.Out();
    if (c.crashReport) {
      // Both positions come from standard output, so this compares their order within one stream.
      EXPECT_LT(banner, child.Out().find("] Unhandled Exception occured: ")) << child.Out();
    }
  }
}

TEST_F(ServersTest, AcceptingGoesOnAfterTheProcessRanOutOfDescriptors) {
  const std::uint16_t gamePort = Testing::FreePort();
  WriteFile(Work() / "config.json", R"({ "ConnectionStrings": { "redis": ")" + redis_->EndPoint() +
                                        R"(" }, "StatusServerPort": )" + std::to_string(Testing::FreePort()) +
                                        R"(, "VantorServerListenPort": )" + std::to_string(gamePort) + " }");
  // prlimit sets the soft and hard limit to 64 open files and then becomes the server by exec, so
  // signals sent to the child reach the server itself.
  ChildProcess child("/usr/bin/prlimit", {"--nofile=64:64", exe_.string()}, Work());
  ASSERT_TRUE(child.WaitForOutput("Application started.", 20s)) << child.Out() << child.Err();
  {
    std::vector<std::unique_ptr<TestPeer>> peers;
    // 80 connections exceed the 64 descriptors, some of which the server already uses. The kernel
    // completes connections in the listen queue, so clients can connect even while accepting
    // fails.
    for (int i = 0; i < 80; ++i) peers.push_back(std::make_unique<TestPeer>(gamePort));
    ASSERT_TRUE(child.WaitForOutput("Too many open files", 10s)) << child.Out();
    // Keeps the shortage going for a second, so that repeated attempts to accept show up in the
    // count below.
    std::this_thread::sleep_for(1s);
  }
  // Once the descriptors are back, the connections left waiting and new ones are served.
  std::this_thread::sleep_for(500ms);
  // The peers were closed at the end of the scope above, which lets the server free their
  // descriptors. This client proves that the listener survived: it must get its heartbeat within
  // ten seconds.
  TestPeer late(gamePort);
  EXPECT_TRUE(late.Read(17, 10s));
  child.Signal(SIGINT);
  child.Wait();
  EXPECT_EQ(child.ExitCode(), 0) << child.Err();
  // Counted after the process has ended, when its output no longer grows between the searches.
  std::size_t failures = 0;
  for (std::size_t at = child.Out().find("Error accepting a connection on 0.0.0.0:"); at != std::string::npos;
       at = child.Out().find("Error accepting a connection on 0.0.0.0:", at + 1)) {
    ++failures;
  }
  EXPECT_GE(failures, 1u);
  // The shortage lasts a little over a second, so 40 failures would mean roughly one every 25 ms;
  // a loop without a pause would log far more.
  EXPECT_LE(failures, 40u) << "a failed accept is retried after a pause, not in a busy loop";
}

}  // namespace
}  // namespace VantorServer
