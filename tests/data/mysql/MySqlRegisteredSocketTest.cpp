// A connection's socket kept registered with an io_context: the client library owns the
// socket, so whatever ends the registration (the owner, another context, the context's own
// shutdown, from any thread) must leave the descriptor open, and a context that is gone
// must not be touched again.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "data/mysql/MySqlRegisteredSocket.h"

namespace VantorServer {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A connected pair of sockets, closed by the test, never by the code under test.
struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::array<int, 2> fds{-1, -1};
};

enum class AfterShutdown { Unregister, Destroy, RegisterElsewhere };

struct ShutdownCase {
  const char* name;
  AfterShutdown step;
};

class MySqlRegisteredSocketShutdownTest : public testing::TestWithParam<ShutdownCase> {};

// The context that the socket was registered with is destroyed first (a test's or a
// worker's context ends while the pool keeps its idle connections); what the connection
// does with its socket afterwards must neither close it nor touch freed memory.
TEST_P(MySqlRegisteredSocketShutdownTest, LettingGoAfterTheContextIsGoneKeepsTheSocket) {
  SocketPair pair;
  boost::asio::io_context other;
  auto registered = std::make_unique<MySqlRegisteredSocket>();
  {
    boost::asio::io_context first;
    ASSERT_NE(registered->RegisterWith(first.get_executor(), pair.fds[0]), nullptr);
    EXPECT_EQ(registered->RegisteredContext(), &first);
  }
  EXPECT_EQ(registered->RegisteredContext(), nullptr);
  switch (GetParam().step) {
    case AfterShutdown::Unregister:
      registered->Unregister();
      EXPECT_EQ(registered->RegisteredContext(), nullptr);
      break;
    case AfterShutdown::Destroy:
      registered.reset();
      break;
    case AfterShutdown::RegisterElsewhere:
      ASSERT_NE(registered->RegisterWith(other.get_executor(), pair.fds[0]), nullptr);
      EXPECT_EQ(registered->RegisteredContext(), &other);
      registered.reset();
      break;
  }
  EXPECT_TRUE(IsOpen(pair.fds[0]));
}

INSTANTIATE_TEST_SUITE_P(Steps, MySqlRegisteredSocketShutdownTest,
                         testing::Values(ShutdownCase{"Unregister", AfterShutdown::Unregister},
                                         ShutdownCase{"Destroy", AfterShutdown::Destroy},
                                         ShutdownCase{"RegisterElsewhere", AfterShutdown::RegisterElsewhere}),
                         [](const testing::TestParamInfo<ShutdownCase>& step) { return std::string(step.param.name); });

// A context shuts down on one thread while the connections registered with it let go of
// their sockets on others (an idle connection leased to another thread, a connection
// dropped): every socket stays open and ends registered where its owner left it.
TEST(MySqlRegisteredSocketTest, ContextShutdownRacesOwnersOnOtherThreads) {
  constexpr int kOwners = 6;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<SocketPair> pairs(kOwners);
    std::vector<std::unique_ptr<boost::asio::io_context>> own;
    std::vector<MySqlRegisteredSocket> sockets(kOwners);
    std::optional<boost::asio::io_context> shared(std::in_place);
    for (int i = 0; i < kOwners; ++i) {
      own.push_back(std::make_unique<boost::asio::io_context>());
      ASSERT_NE(sockets[i].RegisterWith(shared->get_executor(), pairs[i].fds[0]), nullptr);
    }
    std::latch start(kOwners + 1);
    std::vector<std::thread> owners;
    for (int i = 0; i < kOwners; ++i) {
      owners.emplace_back([&, i] {
        start.arrive_and_wait();
        // Half move to a context of their own, half let go.
        if (i % 2 == 0) {
          sockets[i].RegisterWith(own[i]->get_executor(), pairs[i].fds[0]);
        } else {
          sockets[i].Unregister();
        }
      });
    }
    start.arrive_and_wait();
    shared.reset();
    for (std::thread& owner : owners) owner.join();
    for (int i = 0; i < kOwners; ++i) {
      EXPECT_TRUE(IsOpen(pairs[i].fds[0])) << "round " << round << ", owner " << i;
      EXPECT_EQ(sockets[i].RegisteredContext(), i % 2 == 0 ? own[i].get() : nullptr)
          << "round " << round << ", owner " << i;
    }
    // Each own context ends before the socket registered with it, as a worker's may.
    own.clear();
    for (int i = 0; i < kOwners; ++i) EXPECT_EQ(sockets[i].RegisteredContext(), nullptr);
  }
}

// The client library closes its socket when a connection fails, and the number goes to the
// next socket opened anywhere in the process, which may be registered with the same reactor
// (a game connection accepted on another thread). Letting go of the failed connection's
// registration afterwards must leave the new socket's registration alone.
TEST(MySqlRegisteredSocketTest, ANumberReusedAfterTheLibraryClosedItsSocketKeepsItsRegistration) {
  boost::asio::io_context io;
  std::array<int, 2> library{-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, library.data()), 0);
  MySqlRegisteredSocket registered;
  ASSERT_NE(registered.RegisterWith(io.get_executor(), library[0]), nullptr);

  const int number = library[0];
  ::close(library[0]);  // as the library does when the server goes away
  ::close(library[1]);
  std::array<int, 2> next{-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, next.data()), 0);
  ASSERT_EQ(next[0], number) << "the lowest free number goes to the next socket";
  boost::asio::posix::stream_descriptor newcomer(io, next[0]);  // owns next[0] from here
  bool readable = false;
  newcomer.async_wait(boost::asio::posix::descriptor_base::wait_read,
                      [&](const boost::system::error_code& error) { readable = !error; });
  io.poll();
  ASSERT_FALSE(readable);

  registered.Unregister();  // the failed connection is dropped
  ASSERT_EQ(::write(next[1], "x", 1), 1);
  io.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(readable) << "the new socket's registration was taken away";
  ::close(next[1]);
}

}  // namespace
}  // namespace VantorServer
