#include "host/WorkerPool.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <future>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>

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

}  // namespace
}  // namespace VantorServer
