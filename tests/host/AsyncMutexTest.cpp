// The coroutine lock: one holder at a time, waiters admitted first come first served, and
// holders that suspend while holding it do not let others in.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio.hpp>

#include "host/AsyncMutex.h"

namespace VantorServer {
namespace {

namespace asio = boost::asio;

// Arguments rather than captures: a coroutine lambda's captures die with the lambda object.
asio::awaitable<void> Hold(AsyncMutex& mutex, std::vector<int>& order, int& inside, int& most, int id) {
  AsyncMutex::Guard guard = co_await mutex.Lock();
  ++inside;
  most = std::max(most, inside);
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(id % 3));
  co_await timer.async_wait(asio::use_awaitable);  // suspended while holding the lock
  order.push_back(id);
  --inside;
}

TEST(AsyncMutexTest, AdmitsOneAtATimeInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  int inside = 0, most = 0;
  for (int id = 0; id < 20; ++id) asio::co_spawn(io, Hold(mutex, order, inside, most, id), asio::detached);
  io.run();
  std::vector<int> expected(20);
  for (int id = 0; id < 20; ++id) expected[id] = id;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(mutex.TryLock());  // free again at the end
  mutex.Unlock();
}

TEST(AsyncMutexTest, HoldsAcrossThreadsOfAPool) {
  asio::thread_pool pool(4);
  AsyncMutex mutex;
  std::atomic<int> inside{0}, most{0};
  long counter = 0;  // touched only under the lock
  auto work = [](AsyncMutex& locked, std::atomic<int>& holders, std::atomic<int>& mostHolders,
                 long& total) -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      AsyncMutex::Guard guard = co_await locked.Lock();
      const int now = ++holders;
      int seen = mostHolders.load();
      while (now > seen && !mostHolders.compare_exchange_weak(seen, now)) {
      }
      ++total;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      --holders;
    }
  };
  for (int i = 0; i < 8; ++i) asio::co_spawn(pool, work(mutex, inside, most, counter), asio::detached);
  pool.join();
  EXPECT_EQ(counter, 8 * 200);
  EXPECT_EQ(most.load(), 1);
}

TEST(AsyncMutexTest, GuardReleasesWhenTheCoroutineFails) {
  asio::io_context io;
  AsyncMutex mutex;
  auto failing = [](AsyncMutex& locked) -> asio::awaitable<void> {
    AsyncMutex::Guard guard = co_await locked.Lock();
    throw std::runtime_error("statement failed");
  };
  bool failed = false;
  asio::co_spawn(io, failing(mutex), [&](std::exception_ptr e) { failed = e != nullptr; });
  io.run();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(mutex.TryLock());
  mutex.Unlock();
}

}  // namespace
}  // namespace VantorServer
