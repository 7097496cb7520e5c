// The connection base over real loopback sockets: frame cutting as the peer's bytes arrive,
// the heartbeat, the bounded write path and Dispose from any thread.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "host/WorkerPool.h"
#include "servers/BaseClient.h"
#include "servers/ServerTestSupport.h"

namespace VantorServer {
namespace {

using namespace std::chrono_literals;
using Testing::Bytes;
using Testing::Eventually;
using Testing::RecordingLogger;
using Testing::TestPeer;

// Records every frame handed on.
class RecordingClient : public BaseClient<RecordingClient> {
 public:
  using BaseClient<RecordingClient>::BaseClient;

  std::vector<Bytes> Frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  bool WaitFrames(std::size_t count) {
    return Eventually([&] { return Frames().size() >= count; });
  }
  // Read on the connection's own thread, where the writer changes it.
  std::size_t UnsentBytesSeenByOwner() {
    std::promise<std::size_t> seen;
    boost::asio::post(Executor(), [this, &seen] { seen.set_value(UnsentBytes()); });
    return seen.get_future().get();
  }
  // Read on the connection's own thread, after the step of the heartbeat loop that runs.
  std::chrono::steady_clock::time_point HeartbeatDueSeenByOwner() {
    std::promise<std::chrono::steady_clock::time_point> seen;
    boost::asio::post(Executor(), [this, &seen] { seen.set_value(NextHeartbeatDue()); });
    return seen.get_future().get();
  }
  using BaseClient<RecordingClient>::SetHeartbeatInterval;

 protected:
  void ReadPacket(std::vector<std::uint8_t> frame) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> frames_;
};

// Spawns a task for every frame; the tasks end only when the test says so, oldest first.
class BusyClient : public BaseClient<BusyClient> {
 public:
  using BaseClient<BusyClient>::BaseClient;
  std::size_t FrameCount() const { return frames_.load(); }
  std::size_t LastFrameLength() const { return lastLength_.load(); }
  void EndTasks(int count) {
    auto self = std::static_pointer_cast<BusyClient>(shared_from_this());
    boost::asio::post(Executor(), [self, count] {
      for (int i = 0; i < count; ++i) {
        self->running_.front()->cancel();
        self->running_.pop_front();
      }
    });
  }

 protected:
  void ReadPacket(std::vector<std::uint8_t> frame) override {
    lastLength_ = frame.size();
    ++frames_;
    auto release =
        std::make_shared<boost::asio::steady_timer>(Executor(), std::chrono::steady_clock::time_point::max());
    running_.push_back(release);
    Spawn(PacketType::CLIENT_VANTOR_SELECT_WORLD, RunUntil(release));
  }

 private:
  static boost::asio::awaitable<void> RunUntil(std::shared_ptr<boost::asio::steady_timer> release) {
    co_await release->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  std::atomic<std::size_t> frames_{0};
  std::atomic<std::size_t> lastLength_{0};
  std::deque<std::shared_ptr<boost::asio::steady_timer>> running_;  // on the connection's thread
};

Bytes FrameOfLength(std::size_t length, std::uint8_t fill) {
  Bytes frame(length, fill);
  frame[0] = static_cast<std::uint8_t>(length & 0xFF);
  frame[1] = static_cast<std::uint8_t>(length >> 8);
  return frame;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const Bytes kHeartbeat = {0x11, 0, 0, 0, 5, 0x85, 0x6D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

class BaseClientTest : public ::testing::Test {
 protected:
  BaseClientTest() : pool_(2), acceptor_(pool_.Context(0), {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
  ~BaseClientTest() override {
    for (auto& client : clients_) client->Dispose();
    for (auto& client : busyClients_) client->Dispose();
  }

  struct Connection {
    std::shared_ptr<RecordingClient> Client;
    std::unique_ptr<TestPeer> Peer;
  };

  // A connection accepted on the next context of the pool, with its peer; the peer has read
  // the first heartbeat.
  Connection Connect(std::shared_ptr<CancellationSource> token = nullptr,
                     std::chrono::milliseconds heartbeatInterval = RecordingClient::kHeartbeatInterval) {
    auto peer = std::make_unique<TestPeer>(acceptor_.local_endpoint().port());
    auto socket = acceptor_.accept(pool_.NextContext());
    auto client = std::make_shared<RecordingClient>(logger_);
    client->SetHeartbeatInterval(heartbeatInterval);
    client->AcceptConnection(std::move(socket), token ? token : std::make_shared<CancellationSource>());
    clients_.push_back(client);
    EXPECT_EQ(peer->Read(17), kHeartbeat);
    return Connection{client, std::move(peer)};
  }

  // A connection whose every frame starts a task that runs until the test ends it.
  std::pair<std::shared_ptr<BusyClient>, std::unique_ptr<TestPeer>> ConnectBusy() {
    auto peer = std::make_unique<TestPeer>(acceptor_.local_endpoint().port());
    auto client = std::make_shared<BusyClient>(logger_);
    client->AcceptConnection(acceptor_.accept(pool_.NextContext()), std::make_shared<CancellationSource>());
    busyClients_.push_back(client);
    EXPECT_EQ(peer->Read(17), kHeartbeat);
    return {client, std::move(peer)};
  }

  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  WorkerPool pool_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<RecordingClient>> clients_;
  std::vector<std::shared_ptr<BusyClient>> busyClients_;
};

TEST_F(BaseClientTest, FramesAreCutAsTheBytesArrive) {
  const Bytes small = FrameOfLength(25, 0xA1);
  const Bytes big = FrameOfLength(20000, 0xB2);
  const Bytes largest = FrameOfLength(65535, 0xC3);
  struct Case {
    const char* name;
    std::vector<Bytes> sends;  // each a send of its own, a pause between them
    std::vector<Bytes> expected;
    // When the outcome depends on where one read ends: the last send waits until this many
    // frames have come, so that it cannot arrive within the same read as the sends before it.
    std::size_t framesBeforeLastSend = 0;
  };
  const Bytes full = FrameOfLength(8192, 0xD4);
  Bytes manySmall;
  for (int i = 0; i < 700; ++i) manySmall.insert(manySmall.end(), kHeartbeat.begin(), kHeartbeat.end());
  std::vector<Bytes> byteByByte;
  for (std::uint8_t b : Join({kHeartbeat, small})) byteByByte.push_back({b});
  const Case cases[] = {
      {"split at every byte", byteByByte, {kHeartbeat, small}},
      {"two frames in one read", {Join({kHeartbeat, small})}, {kHeartbeat, small}},
      {"length 0 drops the rest of the read", {Join({small, {0, 0, 0x11, 0}, kHeartbeat}), kHeartbeat},
       {small, kHeartbeat}, 1},
      {"5 bytes is handed on as it is", {FrameOfLength(5, 0x55)}, {FrameOfLength(5, 0x55)}},
      // A 1-byte frame: its length's high byte 0 is the low byte of the next frame's length.
      {"frame of 1 byte", {Join({small, {1}, FrameOfLength(256, 3)})}, {small, {1}, FrameOfLength(256, 3)}},
      {"20,000-byte frame, then a small one", {Join({big, small})}, {big, small}},
      {"20,000-byte frame in pieces", {Bytes(big.begin(), big.begin() + 1), Bytes(big.begin() + 1, big.begin() + 9000),
                                       Bytes(big.begin() + 9000, big.end())}, {big}},
      {"65,535-byte frame between small ones", {Join({small, largest, small})}, {small, largest, small}},
      {"more small frames in one send than the buffer holds", {manySmall}, std::vector<Bytes>(700, kHeartbeat)},
      {"8,192-byte frame, all but its last bytes carried over", {Bytes(full.begin(), full.end() - 12),
                                                                Join({Bytes(full.end() - 12, full.end()), small})},
       {full, small}},
      {"frame ending exactly where the first bytes end", {Join({FrameOfLength(64, 4), small})},
       {FrameOfLength(64, 4), small}},
      // The idle read fills its few bytes and finds nothing more waiting in the socket.
      {"frame exactly as long as the first bytes, alone", {FrameOfLength(64, 4)}, {FrameOfLength(64, 4)}},
      {"frame one byte longer than the first bytes", {FrameOfLength(65, 4)}, {FrameOfLength(65, 4)}},
      {"frame exactly as long as the buffer", {full}, {full}},
      {"frame one byte longer than the buffer", {FrameOfLength(8193, 6)}, {FrameOfLength(8193, 6)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [client, peer] = Connect();
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
      if (i + 1 == c.sends.size() && c.framesBeforeLastSend > 0) {
        ASSERT_TRUE(client->WaitFrames(c.framesBeforeLastSend));
      }
      peer->Send(c.sends[i]);
      if (c.sends.size() > 1) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(client->WaitFrames(c.expected.size()));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(client->Frames(), c.expected);
    EXPECT_FALSE(client->IsDisposed());
  }
}

TEST_F(BaseClientTest, ConnectionsAreNumberedInOrderAndPrefixTheirLines) {
  auto first = Connect();
  auto second = Connect();
  EXPECT_EQ(second.Client->Id(), first.Client->Id() + 1);
  const std::string prefix = "Client[" + std::to_string(second.Client->Id()) + "]-> ";
  EXPECT_TRUE(logger_->WaitFor(prefix + "Accepted Connection from 127.0.0.1:"));
  EXPECT_GE(logger_->Count(prefix + "Sending VANTOR_CLIENT_HEARTBEAT"), 1u);
}

// Each deadline follows the one before it by the period exactly: the time the thread takes
// to send and set the timer again is not added to every period. The first one lies on the
// grain that the connections of a thread share.
TEST_F(BaseClientTest, HeartbeatPeriodDoesNotDrift) {
  constexpr auto period = 300ms;
  auto [client, peer] = Connect(nullptr, period);
  std::vector<std::chrono::steady_clock::time_point> due{client->HeartbeatDueSeenByOwner()};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(peer->Read(17, 5s), kHeartbeat);
    due.push_back(client->HeartbeatDueSeenByOwner());
  }
  EXPECT_EQ(due[0].time_since_epoch() % RecordingClient::kHeartbeatGrain, std::chrono::nanoseconds(0));
  for (std::size_t i = 1; i < due.size(); ++i) EXPECT_EQ(due[i] - due[i - 1], period) << "period " << i;
}

TEST_F(BaseClientTest, PeerThatClosesEndsTheConnectionWithoutABusyLoop) {
  auto [client, peer] = Connect();
  peer->Send(FrameOfLength(30, 1));
  ASSERT_TRUE(client->WaitFrames(1));
  peer->Close();
  ASSERT_TRUE(Eventually([&] { return client->IsDisposed(); }));
  const std::string prefix = "Client[" + std::to_string(client->Id()) + "]-> ";
  EXPECT_TRUE(logger_->WaitFor(prefix + "Client connection lost exiting read loop"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logger_->Count(prefix + "Client connection lost exiting read loop"), 1u);
  EXPECT_EQ(logger_->Count(prefix), 3u) << logger_->All();  // accepted, heartbeat, the Trace line
}

TEST_F(BaseClientTest, PeerThatVanishesMidFrameEndsTheConnection) {
  auto [client, peer] = Connect();
  const Bytes big = FrameOfLength(20000, 7);
  peer->Send(Bytes(big.begin(), big.begin() + 12000));
  std::this_thread::sleep_for(20ms);
  peer->Close();
  ASSERT_TRUE(Eventually([&] { return client->IsDisposed(); }));
  EXPECT_TRUE(client->Frames().empty());
}

TEST_F(BaseClientTest, ConnectionWhoseFirstHeartbeatFailsIsReleasedAtOnce) {
  // The peer is gone (reset) before the connection starts: the first heartbeat's send fails
  // and ends the connection from inside the heartbeat loop, which must then not wait for
  // the next heartbeat (it held the connection, and a shutting-down pool, for 10 s).
  std::weak_ptr<RecordingClient> released;
  {
    auto peer = std::make_unique<TestPeer>(acceptor_.local_endpoint().port());
    const linger reset{1, 0};
    ::setsockopt(peer->Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    peer->Close();
    auto socket = acceptor_.accept(pool_.NextContext());
    std::this_thread::sleep_for(20ms);  // the reset has arrived
    auto client = std::make_shared<RecordingClient>(logger_);
    client->AcceptConnection(std::move(socket), std::make_shared<CancellationSource>());
    released = client;
  }
  EXPECT_TRUE(Eventually([&] { return released.expired(); }, 3s)) << logger_->All();
}

TEST_F(BaseClientTest, SendOnAnEndedConnectionLogsTheEndPointAndReturns) {
  auto [client, peer] = Connect();
  client->Dispose();
  client->Dispose();
  EXPECT_TRUE(peer->WaitClosed());
  client->Send(PacketType::VANTOR_CLIENT_HEARTBEAT, false);
  const std::string line = "Client[" + std::to_string(client->Id()) + "]-> Error when trying to send to 127.0.0.1:";
  ASSERT_TRUE(logger_->WaitFor(line));
  EXPECT_EQ(logger_->Count(line), 1u);
  for (const auto& entry : logger_->Lines()) {
    if (entry.Text.find(line) != std::string::npos) {
      EXPECT_EQ(entry.Level, LogLevel::Error);
    }
  }
}

TEST_F(BaseClientTest, ListenerTokenEndsEveryConnectionRegisteredOnIt) {
  auto token = std::make_shared<CancellationSource>();
  auto a = Connect(token);
  auto b = Connect(token);
  EXPECT_EQ(token->RegistrationCount(), 2u);
  b.Client->Dispose();
  EXPECT_EQ(token->RegistrationCount(), 1u) << "an ended connection is no longer held by the token";
  token->Cancel();
  EXPECT_TRUE(a.Client->IsDisposed());
  EXPECT_TRUE(a.Peer->WaitClosed());
}

TEST_F(BaseClientTest, DisposeFromManyThreadsAtOnceEndsTheConnectionOnce) {
  auto [client, peer] = Connect();
  std::atomic<int> ended{0};
  client->Cancellation().Register([&] { ++ended; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { client->Dispose(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ended.load(), 1);
  EXPECT_TRUE(peer->WaitClosed());
}

TEST_F(BaseClientTest, PeerThatNeverReadsIsEndedOnceTheUnsentLimitIsPassed) {
  auto [client, peer] = Connect();
  const Bytes frame = FrameOfLength(60000, 9);
  // Far more than the kernel's buffers on both sides and the limit together.
  int sent = 0;
  for (; sent < 2000 && !client->IsDisposed(); ++sent) {
    client->Send(frame);
    if (sent % 20 == 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(Eventually([&] { return client->IsDisposed(); })) << sent;
  EXPECT_TRUE(logger_->WaitFor("bytes are waiting to be sent")) << logger_->All();
  EXPECT_LE(client->UnsentBytesSeenByOwner(), RecordingClient::kMaxUnsentBytes);
}

// The bound itself: with the kernel's buffers full, 256 KiB waiting are kept and one byte more
// ends the connection.
TEST_F(BaseClientTest, UnsentBytesUpTo256KiBAreKeptAndOneMoreEndsTheConnection) {
  constexpr std::size_t kBound = 256 * 1024;
  // No heartbeat joins the queue during the test.
  auto [client, peer] = Connect(nullptr, std::chrono::hours(1));
  const auto unsent = [&] { return client->UnsentBytesSeenByOwner(); };
  // Until the socket takes no more and frames wait; then until the writer stops taking some.
  for (int sent = 0; unsent() == 0; ++sent) {
    ASSERT_LT(sent, 2000) << "the socket never filled";
    client->Send(FrameOfLength(16384, 7));
  }
  for (std::size_t before = 0; before != unsent();) {
    before = unsent();
    std::this_thread::sleep_for(50ms);
  }
  const std::size_t waiting = unsent();
  ASSERT_LT(waiting, kBound);

  client->Send(Bytes(kBound - waiting, 8));
  EXPECT_EQ(unsent(), kBound);
  EXPECT_FALSE(client->IsDisposed());
  client->Send(Bytes{1});
  ASSERT_TRUE(Eventually([&] { return client->IsDisposed(); }));
  EXPECT_TRUE(logger_->WaitFor("more than 262144 bytes are waiting to be sent")) << logger_->All();
}

// The frames of a read already made are all handed on, past the bound; the bound holds back
// only the next read, and reading goes on once fewer tasks than the bound remain.
TEST_F(BaseClientTest, FramesOfOneReadAreAllHandedOnAndTheNextReadWaitsBelowTheBound) {
  auto [client, peer] = ConnectBusy();
  constexpr std::size_t kBurst = BusyClient::kMaxTasksInFlight + 36;
  Bytes burst;
  for (std::size_t i = 0; i < kBurst; ++i) burst = Join({burst, FrameOfLength(17, 1)});
  peer->Send(burst);
  ASSERT_TRUE(Eventually([&] { return client->FrameCount() == kBurst; }));
  peer->Send(FrameOfLength(20, 2));
  client->EndTasks(kBurst - BusyClient::kMaxTasksInFlight);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(client->FrameCount(), kBurst) << "nothing read while the bound is reached";
  client->EndTasks(1);
  EXPECT_TRUE(Eventually([&] { return client->FrameCount() == kBurst + 1; }));
}

// A frame longer than the buffer is read in its own way; the bound holds that reading back too.
TEST_F(BaseClientTest, ReadingOfAFrameLongerThanTheBufferPausesWhileTooManyTasksRun) {
  auto [client, peer] = ConnectBusy();
  const Bytes big = FrameOfLength(20000, 5);
  Bytes burst;
  for (std::size_t i = 0; i < BusyClient::kMaxTasksInFlight; ++i) burst = Join({burst, FrameOfLength(17, 1)});
  peer->Send(Join({burst, Bytes(big.begin(), big.begin() + 100)}));
  ASSERT_TRUE(Eventually([&] { return client->FrameCount() == BusyClient::kMaxTasksInFlight; }));
  peer->Send(Bytes(big.begin() + 100, big.end()));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(client->FrameCount(), BusyClient::kMaxTasksInFlight) << "nothing read while the tasks run";
  client->EndTasks(1);
  EXPECT_TRUE(Eventually([&] { return client->FrameCount() == BusyClient::kMaxTasksInFlight + 1; }));
  EXPECT_EQ(client->LastFrameLength(), big.size());
}

TEST_F(BaseClientTest, ReadingPausesWhileTooManyTasksRun) {
  auto peer = std::make_unique<TestPeer>(acceptor_.local_endpoint().port());
  auto client = std::make_shared<BusyClient>(logger_);
  client->AcceptConnection(acceptor_.accept(pool_.NextContext()), std::make_shared<CancellationSource>());
  ASSERT_TRUE(peer->Read(17));
  Bytes burst;
  for (std::size_t i = 0; i < BusyClient::kMaxTasksInFlight; ++i) {
    const Bytes frame = FrameOfLength(17, 1);
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  peer->Send(burst);
  ASSERT_TRUE(Eventually([&] { return client->FrameCount() == BusyClient::kMaxTasksInFlight; }));
  peer->Send(FrameOfLength(20, 2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(client->FrameCount(), BusyClient::kMaxTasksInFlight) << "nothing read while the tasks run";
  client->EndTasks(1);
  EXPECT_TRUE(Eventually([&] { return client->FrameCount() == BusyClient::kMaxTasksInFlight + 1; }));
  // A connection that ends while its reading waits ends all the same.
  peer->Send(FrameOfLength(20, 3));
  std::this_thread::sleep_for(20ms);
  client->Dispose();
  EXPECT_TRUE(peer->WaitClosed());
}

}  // namespace
}  // namespace VantorServer
