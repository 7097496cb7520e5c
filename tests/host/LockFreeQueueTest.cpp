/*
 * Runs a queue of caller-owned nodes through one thread and then through many. The queue gives
 * back the very pointers it was given, so the items must stay alive while they are queued. The
 * second test lets several producers push at once, while the test's own thread is the sole caller
 * of TryPop.
 */
#include "host/LockFreeQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace VantorServer {
namespace {

struct Item {
  std::atomic<Item*> Next{nullptr};
  int Producer = 0;
  int Index = 0;
};

TEST(LockFreeQueueTest, FirstInFirstOut) {
  LockFreeQueue<Item> queue;
  Item a, b, c;
  a.Index = 1;
  b.Index = 2;
  c.Index = 3;
  EXPECT_FALSE(queue.HasItem());
  EXPECT_EQ(queue.TryPop(), nullptr);
  queue.Push(&a);
  queue.Push(&b);
  EXPECT_TRUE(queue.HasItem());
  EXPECT_EQ(queue.TryPop(), &a);
  queue.Push(&c);
  EXPECT_EQ(queue.TryPop(), &b);
  EXPECT_TRUE(queue.HasItem());
  EXPECT_EQ(queue.TryPop(), &c);  // the last node leaves too
  EXPECT_EQ(queue.TryPop(), nullptr);
  EXPECT_FALSE(queue.HasItem());
  queue.Push(&a);  // and the queue is usable again
  EXPECT_EQ(queue.TryPop(), &a);
  EXPECT_FALSE(queue.HasItem());
}

// Producers push while the consumer drains: nothing is lost, nothing comes twice, and each
// producer's items come out in its own order.
TEST(LockFreeQueueTest, ManyProducersOneConsumer) {
  LockFreeQueue<Item> queue;
  constexpr int kProducers = 8;
  constexpr int kItems = 20000;
  std::vector<std::unique_ptr<Item[]>> storage;
  for (int p = 0; p < kProducers; ++p) storage.push_back(std::make_unique<Item[]>(kItems));
  std::atomic<int> running{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        Item& item = storage[p][i];
        item.Producer = p;
        item.Index = i;
        queue.Push(&item);
      }
      --running;
    });
  }
  // next[p] is the Index expected next from producer p: after 0 and 1 it holds 2, so a lost,
  // repeated or overtaken item breaks the comparison.
  std::vector<int> next(kProducers, 0);
  int total = 0;
  for (;;) {
    // Each producer decrements running after its last push, so zero means that every push has
    // returned and an empty queue seen later stays empty.
    const bool done = running.load() == 0;
    while (Item* item = queue.TryPop()) {
      ASSERT_EQ(item->Index, next[item->Producer]) << "producer " << item->Producer;
      ++next[item->Producer];
      ++total;
    }
    if (done && !queue.HasItem()) break;
  }
  for (auto& producer : producers) producer.join();
  // 8 * 20000 = 160000; the count also notices items missing from the end of a producer's run,
  // which the order check cannot see.
  EXPECT_EQ(total, kProducers * kItems);
}

}  // namespace
}  // namespace VantorServer
