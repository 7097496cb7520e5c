#include "host/logging/LogScope.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/logging/ConsoleLogger.h"
#include "host/logging/LogScopeExecutor.h"
#include "host/logging/LoggerFactory.h"

namespace VantorServer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Lays every entry out as the one-line console does, at once on the logging thread, and
// keeps the lines without their timestamp.
class LineRecorder : public ILoggerProvider {
 public:
  std::shared_ptr<IProviderLogger> CreateLogger(std::string_view) override { return std::make_shared<Logger>(*this); }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The one line whose message is `message`; fails the test when there is not exactly one.
  std::string LineOf(const std::string& message) {
    std::string found;
    int count = 0;
    for (const std::string& line : Lines()) {
      if (line.size() > message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0 &&
          line[line.size() - message.size() - 1] == ' ') {
        found = line;
        ++count;
      }
    }
    EXPECT_EQ(count, 1) << message;
    return found;
  }

 private:
  class Logger : public IProviderLogger {
   public:
    explicit Logger(LineRecorder& owner) : owner_(owner) {}
    void Log(const LogEntry& entry) override {
      ConsoleLoggerOptions options;
      options.SingleLine = true;
      options.IncludeScopes = true;
      std::string line = ConsoleLogger::Format(entry, options, false, std::chrono::system_clock::now());
      line.resize(line.size() - 2);  // CR LF
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      owner_.lines_.push_back(std::move(line));
    }

   private:
    LineRecorder& owner_;
  };

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class LogScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_.AddProvider(recorder_);
    logger_ = factory_.CreateLogger("Test");
  }

  std::shared_ptr<LineRecorder> recorder_ = std::make_shared<LineRecorder>();
  LoggerFactory factory_;
  LoggerPtr logger_;
};

// Rethrows a coroutine's failure on the thread that runs the context, so that the test sees it.
void Rethrow(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}

TEST_F(LogScopeTest, ScopesOfAPlainThreadNestAndEnd) {
  std::thread([&] {
    logger_->LogInformation("none yet");
    {
      auto outer = logger_->BeginScope("Outer:{Id}", 1);
      logger_->LogInformation("a");
      {
        auto inner = logger_->BeginScope("Inner");
        logger_->LogInformation("b");
      }
      logger_->LogInformation("c");
    }
    logger_->LogInformation("d");
  }).join();
  EXPECT_EQ(recorder_->Lines(), (std::vector<std::string>{
                                    "info: Test[0] none yet",
                                    "info: Test[0] => Outer:1 a",
                                    "info: Test[0] => Outer:1 => Inner b",
                                    "info: Test[0] => Outer:1 c",
                                    "info: Test[0] d",
                                }));
}

TEST_F(LogScopeTest, EachThreadSeesOnlyItsOwnScopes) {
  constexpr int kThreads = 6;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        auto scope = logger_->BeginScope("Thread:{T}", t);
        logger_->LogInformation("t{T} line {I}", t, i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = recorder_->Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    const std::string t = line.substr(line.find(" t") + 2, 1);
    EXPECT_EQ(line.rfind("info: Test[0] => Thread:" + t + " t" + t + " line ", 0), 0u) << line;
  }
}

TEST_F(LogScopeTest, ScopesFollowTheirCoroutineAcrossSuspensionsOnOneThread) {
  asio::io_context context;
  auto outside = logger_->BeginScope("Host");

  auto stage = [&]() -> asio::awaitable<void> {
    auto scope = logger_->BeginScope("Stage:read");
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    logger_->LogInformation("first in stage");
  };
  auto first = [&]() -> asio::awaitable<void> {
    auto scope = logger_->BeginScope("ConnectionId:{Id}", 1);
    logger_->LogInformation("first before");
    auto read = stage();
    co_await std::move(read);
    logger_->LogInformation("first after");
  };
  auto second = [&]() -> asio::awaitable<void> {
    auto scope = logger_->BeginScope("ConnectionId:{Id}", 2);
    logger_->LogInformation("second before");
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    co_await timer.async_wait(asio::use_awaitable);
    logger_->LogInformation("second after");
    // Plain work on the same thread while both flows are suspended or done sees the
    // thread's own scopes only.
    auto report = [&] { logger_->LogInformation("plain handler"); };
    asio::post(context, report);
  };

  SpawnWithLogScopes(context.get_executor(), first(), Rethrow);
  SpawnWithLogScopes(context.get_executor(), second(), Rethrow);
  context.run();
  logger_->LogInformation("main after");

  EXPECT_EQ(recorder_->LineOf("first before"), "info: Test[0] => Host => ConnectionId:1 first before");
  EXPECT_EQ(recorder_->LineOf("first in stage"),
            "info: Test[0] => Host => ConnectionId:1 => Stage:read first in stage");
  EXPECT_EQ(recorder_->LineOf("first after"), "info: Test[0] => Host => ConnectionId:1 first after");
  EXPECT_EQ(recorder_->LineOf("second before"), "info: Test[0] => Host => ConnectionId:2 second before");
  EXPECT_EQ(recorder_->LineOf("second after"), "info: Test[0] => Host => ConnectionId:2 second after");
  EXPECT_EQ(recorder_->LineOf("plain handler"), "info: Test[0] => Host plain handler");
  EXPECT_EQ(recorder_->LineOf("main after"), "info: Test[0] => Host main after");
  // The second connection resumed while the first was suspended in its stage.
  const auto lines = recorder_->Lines();
  const auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(text); });
  };
  EXPECT_LT(at("second after"), at("first in stage"));
}

TEST_F(LogScopeTest, ASpawnedChildStartsWithItsParentsScopesAndKeepsItsOwn) {
  asio::io_context context;
  auto child = [&]() -> asio::awaitable<void> {
    auto scope = logger_->BeginScope("RequestId:{Id}", 7);
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    logger_->LogInformation("request done");
  };
  auto parent = [&]() -> asio::awaitable<void> {
    auto scope = logger_->BeginScope("ConnectionId:{Id}", 3);
    // Spawned from the parent's own executor, which carries the parent's flow.
    SpawnWithLogScopes(co_await asio::this_coro::executor, child(), Rethrow);
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    co_await timer.async_wait(asio::use_awaitable);
    logger_->LogInformation("connection goes on");
    timer.expires_after(40ms);
    co_await timer.async_wait(asio::use_awaitable);
    logger_->LogInformation("connection ends");
  };
  SpawnWithLogScopes(context.get_executor(), parent(), Rethrow);
  context.run();
  EXPECT_EQ(recorder_->LineOf("request done"), "info: Test[0] => ConnectionId:3 => RequestId:7 request done");
  EXPECT_EQ(recorder_->LineOf("connection goes on"), "info: Test[0] => ConnectionId:3 connection goes on");
  EXPECT_EQ(recorder_->LineOf("connection ends"), "info: Test[0] => ConnectionId:3 connection ends");
}

// A request's coroutine is spawned from whatever executor its connection holds: the
// connection's own, a socket's type-erased one around the plain context executor, or one that
// is neither (a strand). Each is carried its own way; each child starts with the scopes open
// where it was spawned, keeps its own and runs on the executor it was given.
TEST_F(LogScopeTest, AChildSpawnedFromAnyKindOfExecutorStartsWithTheSpawnersScopes) {
  asio::io_context context;
  const std::vector<std::pair<std::string, std::function<asio::any_io_executor(asio::any_io_executor)>>> kinds = {
      {"own", [](asio::any_io_executor own) { return own; }},
      {"plain", [&](asio::any_io_executor) { return asio::any_io_executor(context.get_executor()); }},
      {"strand", [&](asio::any_io_executor) { return asio::any_io_executor(asio::make_strand(context)); }},
  };
  // Coroutine lambdas take what they use as parameters: those live in the frame, captures
  // would die with the lambda.
  auto child = [&](std::string kind) -> asio::awaitable<void> {
    auto scope = logger_->BeginScope("RequestId:{Id}", kind);
    asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
    co_await timer.async_wait(asio::use_awaitable);
    logger_->LogInformation("child of " + kind);
  };
  auto parent = [&](std::string kind, std::function<asio::any_io_executor(asio::any_io_executor)> pick)
      -> asio::awaitable<void> {
    auto scope = logger_->BeginScope("ConnectionId:{Id}", kind);
    SpawnWithLogScopes(pick(co_await asio::this_coro::executor), child(kind), Rethrow);
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    co_await timer.async_wait(asio::use_awaitable);
    logger_->LogInformation("parent of " + kind);
  };
  for (const auto& [kind, pick] : kinds) SpawnWithLogScopes(context.get_executor(), parent(kind, pick), Rethrow);
  context.run();
  for (const auto& [kind, pick] : kinds) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(recorder_->LineOf("child of " + kind),
              "info: Test[0] => ConnectionId:" + kind + " => RequestId:" + kind + " child of " + kind);
    EXPECT_EQ(recorder_->LineOf("parent of " + kind), "info: Test[0] => ConnectionId:" + kind + " parent of " + kind);
  }
}

// Coroutines on a strand of a context that three threads run: each resumption may come on
// another thread, beside the resumptions of the other flows.
TEST_F(LogScopeTest, ScopesFollowCoroutinesAcrossThreads) {
  asio::io_context context;
  constexpr int kFlows = 12;
  constexpr int kSteps = 20;
  auto flow = [&](int id) -> asio::awaitable<void> {
    auto scope = logger_->BeginScope("Flow:{Id}", id);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int step = 0; step < kSteps; ++step) {
      timer.expires_after(std::chrono::microseconds(100 * ((id + step) % 3)));
      co_await timer.async_wait(asio::use_awaitable);
      logger_->LogInformation("f{Id} step {Step}", id, step);
    }
  };
  for (int id = 0; id < kFlows; ++id) SpawnWithLogScopes(asio::make_strand(context), flow(id), Rethrow);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { context.run(); });
  for (auto& thread : threads) thread.join();

  const auto lines = recorder_->Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kFlows * kSteps));
  for (const std::string& line : lines) {
    const std::size_t f = line.find(" f");
    const std::string id = line.substr(f + 2, line.find(' ', f + 1) - f - 2);
    EXPECT_EQ(line.rfind("info: Test[0] => Flow:" + id + " f" + id + " step ", 0), 0u) << line;
  }
}

// A context destroyed with coroutines still suspended ends their scopes on the destroying
// thread, which keeps its own.
TEST_F(LogScopeTest, CoroutinesDestroyedWhileSuspendedLeaveTheThreadsScopesAlone) {
  auto outside = logger_->BeginScope("Main");
  {
    asio::io_context context;
    auto waiting = [&]() -> asio::awaitable<void> {
      auto scope = logger_->BeginScope("Waiting");
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      co_await timer.async_wait(asio::use_awaitable);
    };
    SpawnWithLogScopes(context.get_executor(), waiting(), [](std::exception_ptr) {});
    context.run_for(10ms);
  }
  logger_->LogInformation("after");
  EXPECT_EQ(recorder_->LineOf("after"), "info: Test[0] => Main after");
}

}  // namespace
}  // namespace VantorServer
