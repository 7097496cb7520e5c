/*
 * Drives the limiter through the steps a login takes: read the name's record, ask whether it
 * blocks, then count a failure against the record read before. More than ten failures block a name
 * for a minute from the last counted one; a record lapses after more than a day, and the number of
 * names is bounded. Where time matters, it comes from a function handed to the limiter, so a test
 * moves a variable instead of waiting. The concurrency test runs real threads on the system clock.
 */
#include "data/LoginAttemptLimiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using VantorServer::LoginAttempt;
using VantorServer::LoginAttemptLimiter;

namespace {

class LoginAttemptLimiterTest : public testing::Test {
 protected:
  // The function reads now_ at each call, so changing now_ moves the limiter's time. The bound of
  // 1000 is far above the names used with this fixture, so no record is lost to it.
  LoginAttemptLimiterTest() : limiter_([this] { return now_; }, 1000) {}

  // What a login does around its password check: a blocked try is not checked at all.
  // Returns whether the password was checked.
  bool TryFailedLogin(const std::string& name) {
    // The record read here goes to CountFailure below, as in a real login, where the password
    // check lies between the two and other logins may change the record meanwhile.
    auto seen = limiter_.TryGet(name);
    if (seen && LoginAttemptLimiter::IsBlocked(*seen, limiter_.Now())) return false;
    ++checks_;
    limiter_.CountFailure(name, seen);
    return true;
  }

  void FailTimes(const std::string& name, int times) {
    // ASSERT_TRUE leaves only this helper on a failure; the calling test goes on.
    for (int i = 0; i < times; ++i) ASSERT_TRUE(TryFailedLogin(name)) << "failure " << i + 1;
  }

  // Declared before limiter_, so it is set by the time the limiter is built with a function that
  // reads it. The 1000 hours keep the time after the epoch when a test steps back.
  LoginAttemptLimiter::TimePoint now_ = LoginAttemptLimiter::TimePoint{} + 1000h;
  LoginAttemptLimiter limiter_;
  int checks_ = 0;
};

TEST_F(LoginAttemptLimiterTest, EleventhFailureIsCheckedAndTheNextTryWithinTheMinuteIsNot) {
  // The eleventh try still sees a count of ten, which does not block; only the count of 11 it
  // leaves behind does.
  FailTimes("hero", 11);
  EXPECT_EQ(checks_, 11);
  EXPECT_EQ(limiter_.TryGet("hero")->NumberOfAttempts, 11);

  now_ += 59s;
  EXPECT_FALSE(TryFailedLogin("hero"));
  EXPECT_EQ(checks_, 11);
  // A blocked try changes nothing: the minute still runs from the last counted failure.
  EXPECT_EQ(limiter_.TryGet("hero")->NumberOfAttempts, 11);
  // Now exactly 60 s after the eleventh failure, which no longer blocks. Had the refused try at 59
  // s been counted, this one would be refused too.
  now_ += 1s;
  EXPECT_TRUE(TryFailedLogin("hero"));
  EXPECT_EQ(limiter_.TryGet("hero")->NumberOfAttempts, 12);
  // That failure starts the minute anew.
  now_ += 30s;
  EXPECT_FALSE(TryFailedLogin("hero"));
}

TEST_F(LoginAttemptLimiterTest, TenFailuresNeverBlock) {
  FailTimes("hero", 10);
  EXPECT_FALSE(LoginAttemptLimiter::IsBlocked(*limiter_.TryGet("hero"), now_));
  // A time before the last failure blocks at eleven failures, but not at ten: the count is
  // decisive first.
  EXPECT_FALSE(LoginAttemptLimiter::IsBlocked(*limiter_.TryGet("hero"), now_ - 1h));
}

TEST(LoginAttemptLimiterRule, BlocksOnTheWholeSpanSinceTheLastFailure) {
  const LoginAttemptLimiter::TimePoint last = LoginAttemptLimiter::TimePoint{} + 5000h;
  struct Case {
    std::chrono::system_clock::duration sinceLast;
    bool blocked;
  } cases[] = {
      {0s, true},      {1ms, true},       {59s, true},        {59s + 999ms, true},
      {60s, false},    {61s, false},      {59min + 59s, false}, {1h, false},
      {1h + 30s, false},  // an hour and a half minute has passed more than a minute
      {25h + 10s, false},
      {-1ms, true},    {-30s, true},      {-1h, true},        {-1h - 30s, true},  // clock went back
  };
  for (const Case& c : cases) {
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(c.sinceLast).count();
    EXPECT_EQ(LoginAttemptLimiter::IsBlocked(LoginAttempt{last, 11}, last + c.sinceLast), c.blocked) << span << " ms";
    // Ten is the highest count that does not block, so each span is tried on both sides of the
    // limit.
    EXPECT_FALSE(LoginAttemptLimiter::IsBlocked(LoginAttempt{last, 10}, last + c.sinceLast)) << span << " ms";
  }
}

TEST_F(LoginAttemptLimiterTest, ATryAnHourAndThirtySecondsLaterIsChecked) {
  FailTimes("hero", 11);
  now_ += 1h + 30s;
  EXPECT_TRUE(TryFailedLogin("hero"));
}

TEST_F(LoginAttemptLimiterTest, ClockGoingBackBlocks) {
  FailTimes("hero", 11);
  // The last failure now lies two hours ahead, a negative span, so the name is blocked.
  now_ -= 2h;
  EXPECT_FALSE(TryFailedLogin("hero"));
}

TEST_F(LoginAttemptLimiterTest, NamesDifferingInCaseAreCountedApart) {
  FailTimes("Hero", 11);
  EXPECT_TRUE(TryFailedLogin("hero"));
  EXPECT_TRUE(TryFailedLogin("HERO"));
  EXPECT_FALSE(TryFailedLogin("Hero"));
  EXPECT_EQ(limiter_.TryGet("hero")->NumberOfAttempts, 1);
  EXPECT_EQ(limiter_.Count(), 3u);
}

TEST_F(LoginAttemptLimiterTest, RemoveForgetsTheFailures) {
  FailTimes("hero", 11);
  limiter_.Remove("hero");
  EXPECT_FALSE(limiter_.TryGet("hero"));
  EXPECT_TRUE(TryFailedLogin("hero"));
  EXPECT_EQ(limiter_.TryGet("hero")->NumberOfAttempts, 1);
  limiter_.Remove("nobody");  // no record: nothing happens
}

TEST_F(LoginAttemptLimiterTest, AFirstFailureKeepsARecordThatAnotherLoginAddedMeanwhile) {
  const auto seen = limiter_.TryGet("hero");  // none yet
  FailTimes("hero", 3);                      // concurrent logins of the same name
  now_ += 5s;
  // The login saw no record, but one exists by now. It is kept as it stands, with the count at 3
  // and the time still five seconds back, so this failure is not added.
  limiter_.CountFailure("hero", seen);
  EXPECT_EQ(limiter_.TryGet("hero"), (LoginAttempt{now_ - 5s, 3}));
}

TEST_F(LoginAttemptLimiterTest, ARecordOlderThanADayIsDroppedAndTheNameCountsAnew) {
  FailTimes("hero", 11);
  FailTimes("other", 2);
  now_ += 24h;
  EXPECT_EQ(limiter_.TryGet("hero")->NumberOfAttempts, 11);  // exactly a day: still kept
  // One second past the day the record is gone for a reader, and the next failure starts at 1
  // instead of 12.
  now_ += 1s;
  EXPECT_FALSE(limiter_.TryGet("hero"));
  EXPECT_TRUE(TryFailedLogin("hero"));
  EXPECT_EQ(limiter_.TryGet("hero")->NumberOfAttempts, 1);
  // The failure above also swept "other", which nobody asked about.
  EXPECT_EQ(limiter_.Count(), 1u);
}

TEST(LoginAttemptLimiterBound, HoldsAtMostTheBoundDroppingTheLeastRecentlyFailedName) {
  auto now = LoginAttemptLimiter::TimePoint{} + 1000h;
  LoginAttemptLimiter limiter([&] { return now; }, 3);
  for (const char* name : {"a", "b", "c"}) {
    limiter.CountFailure(name, limiter.TryGet(name));
    now += 1s;
  }
  // The failures now run b, c, a from oldest to newest. The new name "d" would be the fourth, so
  // "b" goes, although "a" was added first.
  limiter.CountFailure("a", limiter.TryGet("a"));  // "a" is now the most recent
  limiter.CountFailure("d", limiter.TryGet("d"));
  EXPECT_EQ(limiter.Count(), 3u);
  EXPECT_FALSE(limiter.TryGet("b"));
  EXPECT_EQ(limiter.TryGet("a")->NumberOfAttempts, 2);
  EXPECT_TRUE(limiter.TryGet("c"));
  EXPECT_TRUE(limiter.TryGet("d"));
}

TEST(LoginAttemptLimiterBound, DefaultBoundHoldsUnderManyNames) {
  LoginAttemptLimiter limiter;
  const std::size_t names = LoginAttemptLimiter::kMaxNames + 500;
  // Each name is new, so there is no earlier record to pass. The first 500 names must give way,
  // user0 among them, even where the clock gives neighbouring failures the same time.
  for (std::size_t i = 0; i < names; ++i) limiter.CountFailure("user" + std::to_string(i), std::nullopt);
  EXPECT_EQ(limiter.Count(), LoginAttemptLimiter::kMaxNames);
  EXPECT_FALSE(limiter.TryGet("user0"));
  EXPECT_TRUE(limiter.TryGet("user" + std::to_string(names - 1)));
}

// Every operation keeps the table whole while many threads use it at once.
TEST(LoginAttemptLimiterConcurrency, ConcurrentUseKeepsTheBoundAndTheCounts) {
  LoginAttemptLimiter limiter(LoginAttemptLimiter::SystemNow, 50);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads start. The rest is captured
    // by reference and lives until the joins below.
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 5000; ++i) {
        // 7 and 120 share no factor, so each thread goes through all 120 names. With room for 50,
        // names are dropped throughout the run.
        const std::string name = "n" + std::to_string((i * 7 + t) % 120);
        auto seen = limiter.TryGet(name);
        if (i % 17 == 0) limiter.Remove(name);
        else limiter.CountFailure(name, seen);
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  // How the threads interleave is open, so only the bound can be checked here, not a count for a
  // name.
  EXPECT_LE(limiter.Count(), 50u);
  // One thread alone on a name counts every failure.
  for (int i = 0; i < 20; ++i) limiter.CountFailure("solo", limiter.TryGet("solo"));
  // The threads never used this name and have ended, so each call sees the record the one before
  // it left: exactly 20.
  EXPECT_EQ(limiter.TryGet("solo")->NumberOfAttempts, 20);
}

}  // namespace
