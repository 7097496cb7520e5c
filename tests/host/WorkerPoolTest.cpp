#include "host/WorkerPool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace VantorServer {
namespace {

std::thread::id ThreadOf(boost::asio::io_context& context) {
  std::promise<std::thread::id> thread;
  boost::asio::post(context, [&] { thread.set_value(std::this_thread::get_id()); });
  return thread.get_future().get();
}

TEST(WorkerPoolTest, EachContextHasAThreadOfItsOwnAndNewWorkGoesRoundTheContexts) {
  WorkerPool pool(3);
  ASSERT_EQ(pool.Size(), 3u);
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < 3; ++i) threads.insert(ThreadOf(pool.Context(i)));
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(&pool.Context(4), &pool.Context(1));  // any index is taken modulo the size
  EXPECT_EQ(&pool.Context(), &pool.Context(0));

  std::set<boost::asio::io_context*> turn;
  for (int i = 0; i < 3; ++i) turn.insert(&pool.NextContext());
  EXPECT_EQ(turn.size(), 3u);
  EXPECT_EQ(ThreadOf(pool.Context(2)), ThreadOf(pool.Context(2)));  // a context keeps its thread
}

TEST(WorkerPoolTest, DefaultSizeIsTheCoresTheProcessMayRunOn) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned restricted = WorkerPool::UsableCores();
  const std::size_t size = WorkerPool().Size();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(restricted, 1u);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(WorkerPool::UsableCores(), static_cast<unsigned>(CPU_COUNT(&before)));
}

TEST(WorkerPoolTest, StopFromInsideThePoolReturns) {
  WorkerPool pool(2);
  std::promise<void> stopped;
  boost::asio::post(pool.Context(1), [&] {
    pool.Stop();
    stopped.set_value();
  });
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Something a coroutine frame owns: expired once the frame has been destroyed.
struct FrameMark {};

// An accept pending on context 1 whose socket-to-be belongs to context 0, as the listeners
// make them; nobody connects. Answers when the accept has begun.
std::weak_ptr<FrameMark> PendingCrossContextAccept(WorkerPool& pool) {
  auto mark = std::make_shared<FrameMark>();
  std::weak_ptr<FrameMark> weak = mark;
  auto acceptor = std::make_shared<tcp::acceptor>(pool.Context(1), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  std::promise<void> begun;
  auto accept = [&pool, acceptor, mark, &begun]() -> boost::asio::awaitable<void> {
    begun.set_value();
    auto [error, socket] = co_await acceptor->async_accept(pool.Context(0), boost::asio::as_tuple(boost::asio::use_awaitable));
  };
  boost::asio::co_spawn(pool.Context(1), std::move(accept), boost::asio::detached);
  mark.reset();
  begun.get_future().wait();
  return weak;
}

TEST(WorkerPoolTest, WorkThatNeverCompletesIsDestroyedWhileEveryContextStillExists) {
  // The pending accept is destroyed with the context of its acceptor, after the context of
  // its socket has been shut down: that one must still exist then (AddressSanitizer shows a
  // read of freed memory otherwise).
  std::weak_ptr<FrameMark> frame;
  {
    WorkerPool pool(2);
    frame = PendingCrossContextAccept(pool);
    EXPECT_FALSE(frame.expired());
  }
  EXPECT_TRUE(frame.expired()) << "the coroutine frame outlived the pool";
}

TEST(WorkerPoolTest, ShutdownLetsCancelledWorkRunOutAndEndsWhatWaitsForEver) {
  WorkerPool pool(2);
  // Cancelled by the shutdown's callback: the coroutine goes on after its wait and ends on
  // its own, before any context is shut down.
  auto timer = std::make_shared<boost::asio::steady_timer>(pool.Context(0), std::chrono::hours(1));
  std::atomic<bool> ranOut{false};
  std::promise<void> waiting;
  auto wait = [timer, &ranOut, &waiting]() -> boost::asio::awaitable<void> {
    waiting.set_value();
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    ranOut = true;
  };
  boost::asio::co_spawn(pool.Context(0), std::move(wait), boost::asio::detached);
  waiting.get_future().wait();
  pool.OnShutdown([&pool, timer] { boost::asio::post(pool.Context(0), [timer] { timer->cancel(); }); });
  // Never cancelled: abandoned once the drain period is over.
  const std::weak_ptr<FrameMark> forever = PendingCrossContextAccept(pool);

  const auto began = std::chrono::steady_clock::now();
  pool.Shutdown(300ms);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(ranOut);
  EXPECT_TRUE(forever.expired()) << "a shut-down context still holds the coroutine frame";
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);

  bool late = false;
  pool.OnShutdown([&late] { late = true; });
  EXPECT_TRUE(late) << "a callback registered after the shutdown began runs at once";
}

}  // namespace
}  // namespace VantorServer
