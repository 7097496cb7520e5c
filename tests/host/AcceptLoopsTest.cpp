#include "host/AcceptLoops.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "host/WorkerPool.h"

namespace VantorServer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A listening socket on a two-thread pool, with loops that answer every connection with one
// byte on the thread that accepted it.
class AcceptLoopsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (loops_) loops_->Close();
    pool_.Shutdown(2s);
  }

  tcp::acceptor Listening() {
    tcp::acceptor listening(pool_.Context(0), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    listening.listen(4096);
    port_ = listening.local_endpoint().port();
    return listening;
  }

  void StartLoops(tcp::acceptor listening, int connectionsPerTurn = kConnectionsPerTurn) {
    loops_ = std::make_shared<AcceptLoops>(
        pool_, std::move(listening), connectionsPerTurn,
        [this](asio::io_context& context, std::size_t, int fd, const tcp::endpoint&) {
          if (!context.get_executor().running_in_this_thread()) wrongThread_ = true;
          ++served_;  // before the answer, which the test may see at once
          (void)::send(fd, "x", 1, MSG_NOSIGNAL);
          ::close(fd);
        },
        [this](const boost::system::error_code& error) {
          std::lock_guard lock(mutex_);
          failures_.push_back(error);
        },
        100ms);
    loops_->Start([this] { ++ended_; });
  }

  // A connected client socket (blocking); the server may not have accepted it yet.
  int Connect() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
  }

  // The one byte and then the end, within a second; closes `fd`.
  static bool Answered(int fd) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char buffer[8];
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got == "x";
  }

  std::vector<boost::system::error_code> Failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }

  static constexpr int kConnectionsPerTurn = 32;

  WorkerPool pool_{2};
  std::shared_ptr<AcceptLoops> loops_;
  std::uint16_t port_ = 0;
  std::atomic<int> served_{0};
  std::atomic<int> ended_{0};
  std::atomic<bool> wrongThread_{false};
  std::mutex mutex_;
  std::vector<boost::system::error_code> failures_;
};

// Connections that wait together are all taken, more than one turn takes too, each on the
// thread that accepted it; a connection that comes later still finds a loop waiting.
TEST_F(AcceptLoopsTest, ConnectionsWaitingTogetherAreEachTakenAndServed) {
  struct Case {
    int connectionsPerTurn;
    int waiting;
  };
  for (const Case& row : {Case{kConnectionsPerTurn, 1}, Case{kConnectionsPerTurn, 5},
                          Case{kConnectionsPerTurn, kConnectionsPerTurn * 3 + 1}, Case{1, 1}, Case{1, 7}}) {
    SCOPED_TRACE(::testing::Message() << row.connectionsPerTurn << " a turn, " << row.waiting << " waiting");
    const int waiting = row.waiting;
    if (loops_) loops_->Close();
    served_ = 0;
    tcp::acceptor listening = Listening();
    // Queued in the backlog before any loop looks: the first wake-up finds them all.
    std::vector<int> clients;
    for (int i = 0; i < waiting; ++i) clients.push_back(Connect());
    StartLoops(std::move(listening), row.connectionsPerTurn);
    for (int fd : clients) EXPECT_TRUE(Answered(fd));
    EXPECT_TRUE(Answered(Connect()));
    EXPECT_EQ(served_.load(), waiting + 1);
  }
  EXPECT_FALSE(wrongThread_.load());
  EXPECT_TRUE(Failures().empty());
}

// Once closed, no loop holds the socket: the loops end, which is told once, and the port can
// be listened on again.
TEST_F(AcceptLoopsTest, CloseEndsEveryLoopAndFreesThePort) {
  StartLoops(Listening());
  EXPECT_TRUE(Answered(Connect()));
  EXPECT_EQ(ended_.load(), 0);
  std::weak_ptr<AcceptLoops> weak = loops_;
  loops_->Close();
  loops_.reset();
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(ended_.load(), 1);
  boost::system::error_code error;
  tcp::acceptor again(pool_.Context(1));
  again.open(tcp::v4());
  // The answered connection waits in TIME_WAIT on this port; only a listening socket would block.
  again.set_option(tcp::acceptor::reuse_address(true));
  again.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), error);
  EXPECT_FALSE(error) << error.message();
}

// A failing accept is reported and not retried before the pause (as with a full descriptor
// table; here the socket does not listen yet, which fails every accept until it does), and
// accepting goes on once the cause is gone.
TEST_F(AcceptLoopsTest, FailedAcceptIsReportedAndRetriedAfterThePause) {
  tcp::acceptor bound(pool_.Context(0));
  bound.open(tcp::v4());
  bound.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = bound.local_endpoint().port();
  const int fd = bound.native_handle();
  StartLoops(std::move(bound));
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (Failures().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(30ms);
  const std::vector<boost::system::error_code> failures = Failures();
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures.front().value(), EINVAL);
  // Each of the two contexts fails once; neither again within the pause.
  EXPECT_LE(failures.size(), 2u);
  ASSERT_EQ(::listen(fd, 16), 0);
  EXPECT_TRUE(Answered(Connect()));
}

}  // namespace
}  // namespace VantorServer
