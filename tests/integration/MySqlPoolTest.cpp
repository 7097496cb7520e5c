// The pool under contention from several threads, each with an io_context and a connection
// object of its own: a statement waiting for a place in a full pool is woken as soon as a
// connection comes back, and a wait that times out while a connection is being handed over
// loses neither the connection nor its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "data/mysql/MySqlConnection.h"
#include "data/mysql/MySqlException.h"
#include "data/mysql/MySqlPool.h"
#include "integration/MySqlTestSupport.h"

namespace VantorServer {
namespace {

using Clock = std::chrono::steady_clock;
using Testing::ConnectionStringFor;

// Per thread: what its statements saw.
struct Tally {
  int Succeeded = 0;
  int TimedOut = 0;   // the pool's "Connect Timeout expired" refusal
  int OtherErrors = 0;
  std::string FirstError;
  Clock::duration Worst{};
};

// One thread with an io_context and a connection object of its own. The connection is
// declared first so that it outlives the context (and any coroutine frame that the context
// destroys).
struct Contender {
  explicit Contender(const std::string& text) : Connection(text) {}
  MySqlConnection Connection;
  boost::asio::io_context Io;
  Tally Seen;
  std::future<void> Done;
  std::thread Runner;
};

// Runs `body` on `threads` contenders and waits for all of them up to `bound`; a contender
// still running then is stopped, so that a lost wake-up fails the test instead of hanging it.
// Answers whether every contender finished in time.
template <class Body>
bool RunContenders(std::vector<std::unique_ptr<Contender>>& contenders, Body body, std::chrono::seconds bound) {
  for (auto& contender : contenders) {
    contender->Done = boost::asio::co_spawn(contender->Io, body(*contender), boost::asio::use_future);
    contender->Runner = std::thread([&io = contender->Io] { io.run(); });
  }
  const auto giveUp = Clock::now() + bound;
  bool allFinished = true;
  for (auto& contender : contenders) {
    if (contender->Done.wait_until(giveUp) != std::future_status::ready) allFinished = false;
  }
  if (!allFinished) {
    for (auto& contender : contenders) contender->Io.stop();
  }
  for (auto& contender : contenders) contender->Runner.join();
  return allFinished;
}

// Arguments, not captures: a coroutine lambda's captures die with the lambda object.
boost::asio::awaitable<void> Measure(MySqlConnection& connection, std::string sql, MySqlParameters parameters,
                                     Tally& seen) {
  const auto start = Clock::now();
  try {
    co_await connection.Query(std::move(sql), std::move(parameters));
    ++seen.Succeeded;
  } catch (const MySqlException& e) {
    if (std::string(e.what()).starts_with("Connect Timeout expired.")) {
      ++seen.TimedOut;
    } else {
      ++seen.OtherErrors;
      if (seen.FirstError.empty()) seen.FirstError = e.what();
    }
  }
  seen.Worst = std::max(seen.Worst, Clock::now() - start);
}

boost::asio::awaitable<void> SelectOneRepeatedly(Contender& contender, int count) {
  for (int i = 0; i < count; ++i) co_await Measure(contender.Connection, "SELECT 1", {}, contender.Seen);
}

class MySqlPoolContentionTest : public Testing::PrivateDatabaseTest,
                                public ::testing::WithParamInterface<const char*> {};

// Four threads, one connection: every statement but the running one waits in the pool, and
// each is handed the connection by whichever thread gave it back. No wait may come anywhere
// near the time-out; with no time-out at all a lost wake-up would hang for ever.
TEST_P(MySqlPoolContentionTest, EveryWaiterIsWokenWhenTheConnectionComesBack) {
  constexpr int kThreads = 4;
  constexpr int kStatements = 3000;
  const std::string text = ConnectionStringFor(databases_->User, std::string("Maximum Pool Size=1;") + GetParam());
  std::vector<std::unique_ptr<Contender>> contenders;
  for (int i = 0; i < kThreads; ++i) contenders.push_back(std::make_unique<Contender>(text));

  const auto body = [](Contender& contender) { return SelectOneRepeatedly(contender, kStatements); };
  ASSERT_TRUE(RunContenders(contenders, body, std::chrono::seconds(60))) << "a statement never finished";

  Clock::duration worst{};
  for (const auto& contender : contenders) {
    worst = std::max(worst, contender->Seen.Worst);
    EXPECT_EQ(contender->Seen.Succeeded, kStatements) << contender->Seen.FirstError;
    EXPECT_EQ(contender->Seen.TimedOut, 0);
    EXPECT_EQ(contender->Seen.OtherErrors, 0) << contender->Seen.FirstError;
    EXPECT_LT(contender->Seen.Worst, std::chrono::milliseconds(1000));
  }
  RecordProperty("worst_wait_us", static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(worst).count()));
  const auto pool = MySqlPool::ForConnectionString(text);
  EXPECT_EQ(pool->OpenCount(), 1u);
  EXPECT_EQ(pool->IdleCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(ConnectTimeouts, MySqlPoolContentionTest,
                         ::testing::Values("Connect Timeout=2", "Connect Timeout=0"),
                         [](const auto& instance) { return instance.index == 0 ? "TwoSeconds" : "None"; });

class MySqlPoolTest : public Testing::PrivateDatabaseTest {};

// Statements hold the only connection long enough that many waits end at their deadline, often
// in the same instant as the connection is given back: each wait ends exactly once (a hand-over
// or a time-out), and a connection handed to a waiter that timed out goes on to the next one
// or back to the idle list.
TEST_F(MySqlPoolTest, WaitsThatTimeOutDuringAHandOverLoseNothing) {
  constexpr int kThreads = 6;
  const std::string text = ConnectionStringFor(databases_->User, "Maximum Pool Size=1;Connect Timeout=1");
  std::vector<std::unique_ptr<Contender>> contenders;
  for (int i = 0; i < kThreads; ++i) contenders.push_back(std::make_unique<Contender>(text));

  const auto body = [](Contender& contender) -> boost::asio::awaitable<void> {
    std::minstd_rand random(static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    const auto end = Clock::now() + std::chrono::seconds(4);
    while (Clock::now() < end) {
      MySqlParameters parameters;
      parameters.AddText("pause", "0." + std::to_string(random() % 35 / 10) + std::to_string(random() % 10));
      co_await Measure(contender.Connection, "SELECT SLEEP(@pause)", std::move(parameters), contender.Seen);
    }
  };
  ASSERT_TRUE(RunContenders(contenders, body, std::chrono::seconds(60))) << "a statement never finished";

  int succeeded = 0, timedOut = 0;
  for (const auto& contender : contenders) {
    EXPECT_EQ(contender->Seen.OtherErrors, 0) << contender->Seen.FirstError;
    // A refusal comes at the deadline, not a whole time-out later.
    EXPECT_LT(contender->Seen.Worst, std::chrono::milliseconds(1900));
    succeeded += contender->Seen.Succeeded;
    timedOut += contender->Seen.TimedOut;
  }
  EXPECT_GT(succeeded, 0);
  EXPECT_GT(timedOut, 0) << "the load never made a wait time out";

  const auto pool = MySqlPool::ForConnectionString(text);
  EXPECT_EQ(pool->OpenCount(), 1u);
  EXPECT_EQ(pool->IdleCount(), 1u);
  MySqlConnection after(text);
  const auto start = Clock::now();
  EXPECT_EQ(Testing::Await(after.QueryScalarUInt64("SELECT 7", {})), 7u);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
}

// A statement still waiting when its io_context is destroyed leaves the queue with it: the
// connection given back afterwards goes to the idle list, not to a context that is gone.
TEST_F(MySqlPoolTest, AWaiterWhoseContextIsDestroyedLeavesTheQueue) {
  const std::string text = ConnectionStringFor(databases_->User, "Maximum Pool Size=1;Connect Timeout=0");
  const auto pool = MySqlPool::ForConnectionString(text);
  MySqlConnection holder(text), waiter(text);
  boost::asio::io_context holderIo;
  auto held =
      boost::asio::co_spawn(holderIo, holder.QueryScalarUInt64("SELECT SLEEP(0.5) + 1", {}), boost::asio::use_future);
  std::thread runner([&] { holderIo.run(); });
  for (int i = 0; i < 200 && !(pool->OpenCount() == 1 && pool->IdleCount() == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    boost::asio::io_context waiterIo;
    boost::asio::co_spawn(waiterIo, waiter.QueryScalarUInt64("SELECT 2", {}), boost::asio::detached);
    waiterIo.run_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(held.get(), 1u);
  runner.join();
  EXPECT_EQ(pool->OpenCount(), 1u);
  EXPECT_EQ(pool->IdleCount(), 1u);
  // The object itself works on: the abandoned statement gave back its turn.
  EXPECT_EQ(Testing::Await(waiter.QueryScalarUInt64("SELECT 3", {})), 3u);
}

}  // namespace
}  // namespace VantorServer
