// The change notice to the readers of sections: every subscriber called, a failing one not
// keeping the others from their call, and subscriptions that end, also from within a call and
// while other threads notify.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host/configuration/ConfigurationChangeNotifier.h"

namespace VantorServer {
namespace {

TEST(ConfigurationChangeNotifierTest, EverySubscriberIsCalledAndTheFirstFailureComesAfterwards) {
  ConfigurationChangeNotifier changes;
  int calls = 0;
  auto first = changes.Subscribe([&] {
    ++calls;
    throw std::runtime_error("first");
  });
  auto second = changes.Subscribe([&] { ++calls; });
  auto third = changes.Subscribe([&] {
    ++calls;
    throw std::runtime_error("third");
  });
  try {
    changes.Notify();
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "first");
  }
  EXPECT_EQ(calls, 3);

  // Only the subscription that does not throw is left, so the next notice raises the count from 3
  // to 4 and throws nothing.
  first.reset();
  third.reset();
  EXPECT_NO_THROW(changes.Notify());
  EXPECT_EQ(calls, 4);
}

TEST(ConfigurationChangeNotifierTest, ASubscriberMayEndItsOwnSubscriptionWhileItIsCalled) {
  ConfigurationChangeNotifier changes;
  int calls = 0;
  // Declared apart from the call to Subscribe, as the callback captures it by reference and resets
  // it while it runs; the second notice then finds no subscriber and the count stays 1.
  std::shared_ptr<void> subscription;
  subscription = changes.Subscribe([&] {
    ++calls;
    subscription.reset();
  });
  changes.Notify();
  changes.Notify();
  EXPECT_EQ(calls, 1);
}

TEST(ConfigurationChangeNotifierTest, SubscriptionsComeAndGoWhileOtherThreadsNotify) {
  ConfigurationChangeNotifier changes;
  std::atomic<long> steadyCalls{0};
  auto steady = changes.Subscribe([&] { ++steadyCalls; });
  std::atomic<bool> done{false};
  std::vector<std::thread> notifiers;
  for (int i = 0; i < 3; ++i) {
    notifiers.emplace_back([&] {
      while (!done) changes.Notify();
    });
  }
  std::atomic<long> passing{0};
  for (int i = 0; i < 2000; ++i) {
    // The handle goes out of scope at the end of the pass, so 2000 subscriptions begin and end
    // while three threads notify.
    auto subscription = changes.Subscribe([&] { ++passing; });
  }
  done = true;
  for (auto& notifier : notifiers) notifier.join();
  // Read after the joins, when no notifier can still raise the counters; the one further notice
  // then adds 1 to steadyCalls and nothing to passing, whose subscriptions have ended.
  const long before = steadyCalls.load();
  const long passingBefore = passing.load();
  changes.Notify();
  EXPECT_EQ(steadyCalls.load(), before + 1);
  EXPECT_EQ(passing.load(), passingBefore);
}

}  // namespace
}  // namespace VantorServer
