// RedisService against real servers: the shared one of scripts/services.sh for reads, and
// private ones for what would disturb other tests (restarts, pauses, passwords).
#include "data/RedisService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <csignal>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data/redis/RedisException.h"
#include "host/ArgumentException.h"
#include "host/FormatException.h"
#include "host/WorkerPool.h"
#include "integration/RedisTestServer.h"

namespace VantorServer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HasSubstr;
using Testing::RedisTestServer;
using Testing::SharedRedis;

// Long enough for a loaded machine, short enough that a hang shows as a failure.
constexpr auto kNoHang = 20s;

class MemoryConfiguration : public IConfigurationRoot {
 public:
  explicit MemoryConfiguration(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  std::optional<std::string> Get(std::string_view key) const override {
    auto it = values_.find(std::string(key));
    return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::vector<std::string> GetChildKeys(std::string_view) const override { return {}; }

 private:
  std::map<std::string, std::string> values_;
};

std::shared_ptr<IConfigurationRoot> RedisConfig(const std::string& connectionString) {
  return std::make_shared<MemoryConfiguration>(
      std::map<std::string, std::string>{{"ConnectionStrings:redis", connectionString}});
}

struct LoggedEntry {
  LogLevel Level;
  std::string Template;
  std::vector<LogValue> Args;
};

class RecordingLogger : public ILogger {
 public:
  bool IsEnabled(LogLevel) const override { return true; }
  void Write(LogLevel level, int, std::string_view messageTemplate, std::span<const LogValue> args,
             const std::exception*) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({level, std::string(messageTemplate), {args.begin(), args.end()}});
  }
  std::vector<LoggedEntry> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedEntry> entries_;
};

std::string Key(int worldId) { return std::to_string(worldId) + ":WorldServer:UserCount"; }

class RedisServiceTest : public testing::Test {
 protected:
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  // The callers' side: a worker pool of a few threads, as in the server.
  asio::thread_pool workers_{4};

  ~RedisServiceTest() override { workers_.join(); }

  const SharedRedis& Shared() {
    static const std::optional<SharedRedis> shared = SharedRedis::FromEnvironment();
    if (!shared) {
      throw std::runtime_error(
          "VANTOR_TEST_REDIS_HOST/_PORT are not set: run the tests through the test script, or "
          "eval \"$(bash scripts/services.sh env)\" after scripts/services.sh start");
    }
    return *shared;
  }

  std::unique_ptr<RedisService> Connect(const std::string& connectionString) {
    return std::make_unique<RedisService>(logger_, RedisConfig(connectionString));
  }

  std::future<std::int32_t> Start(RedisService& service, int worldId) {
    return asio::co_spawn(workers_, service.GetUserCount(worldId), asio::use_future);
  }

  // The result, or the failure's text prefixed with "error: ", bounded so that a hang fails.
  std::string Outcome(std::future<std::int32_t> future) {
    if (future.wait_for(kNoHang) != std::future_status::ready) return "hang";
    try {
      return std::to_string(future.get());
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  std::string Call(RedisService& service, int worldId) { return Outcome(Start(service, worldId)); }

  // Retries until a call succeeds: the link comes back in the background.
  std::string CallUntilAnswered(RedisService& service, int worldId) {
    return Retried([&] { return Call(service, worldId); });
  }
  std::string Retried(const std::function<std::string()>& call) {
    const auto deadline = std::chrono::steady_clock::now() + kNoHang;
    std::string outcome;
    do {
      outcome = call();
      if (outcome.rfind("error: ", 0) != 0) return outcome;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return "never answered; last: " + outcome;
  }
};

TEST_F(RedisServiceTest, MissingConnectionStringIsRefused) {
  try {
    RedisService service(logger_, std::make_shared<MemoryConfiguration>(std::map<std::string, std::string>{}));
    FAIL() << "constructed";
  } catch (const ArgumentException& e) {
    EXPECT_STREQ(e.what(), "Redis host not specified");
  }
  try {
    RedisService service(logger_, nullptr);
    FAIL() << "constructed";
  } catch (const ArgumentException& e) {
    EXPECT_STREQ(e.what(), "Redis host not specified");
  }
}

TEST_F(RedisServiceTest, UnknownOptionIsRefusedByName) {
  try {
    Connect("127.0.0.1:1,tls=true");
    FAIL() << "constructed";
  } catch (const ArgumentException& e) {
    EXPECT_THAT(e.what(), HasSubstr("'tls'"));
  }
}

TEST_F(RedisServiceTest, UnreachableServerFailsConstructionWithTheEndPointAndReason) {
  const Testing::ReservedPort port;
  try {
    Connect("127.0.0.1:" + std::to_string(port.Port()) + ",connectTimeout=2000");
    FAIL() << "constructed";
  } catch (const RedisException& e) {
    EXPECT_THAT(e.what(), HasSubstr("127.0.0.1:" + std::to_string(port.Port())));
    EXPECT_THAT(e.what(), HasSubstr("refused"));
  }
}

TEST_F(RedisServiceTest, ServerThatNeverAnswersFailsConstructionAfterTheConnectTimeout) {
  // The kernel completes the TCP handshake for a listener that never accepts: the connect
  // itself succeeds, and only the time-out can tell that nobody answers.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
  const std::string endPoint = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  const auto started = std::chrono::steady_clock::now();
  try {
    Connect(endPoint + ",connectTimeout=300");
    FAIL() << "constructed";
  } catch (const RedisException& e) {
    EXPECT_THAT(e.what(), HasSubstr(endPoint + ": no answer within 300 ms"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, kNoHang);
}

TEST_F(RedisServiceTest, ReadsWorldTwoFromDatabaseFourAndLogsTheCount) {
  RedisTestServer server;
  server.Start();
  auto client = server.Client();
  client.Set(4, Key(2), "57");
  client.Set(0, Key(2), "99");
  client.Set(3, Key(2), "98");
  // Whatever database the string names, the count is read from database 4.
  auto service = Connect(server.EndPoint() + ",defaultDatabase=3");

  EXPECT_EQ(Call(*service, 2), "57");

  const auto entries = logger_->Entries();
  const auto line = std::find_if(entries.begin(), entries.end(), [](const LoggedEntry& entry) {
    return entry.Template == "Redis->GetUserCount({worldId}) => {result}";
  });
  ASSERT_NE(line, entries.end());
  EXPECT_EQ(line->Level, LogLevel::Information);
  ASSERT_EQ(line->Args.size(), 2u);
  EXPECT_EQ(std::get<std::int64_t>(line->Args[0].Value()), 2);
  EXPECT_EQ(std::get<std::int64_t>(line->Args[1].Value()), 57);
}

TEST_F(RedisServiceTest, StoredValuesBecomeCountsOrErrors) {
  auto client = Testing::RedisTestClient(Shared().Host, Shared().Port);
  auto service = Connect(Shared().EndPoint());
  // World ids of this test only, so that other tests using the shared server are not disturbed.
  const int base = 710000 + static_cast<int>(::getpid() % 1000) * 20;
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"57", "57"},
      {std::nullopt, "0"},
      {"", "0"},
      {"12a", "0"},
      {"-3", "-3"},
      {" 5", "0"},
      {"+5", "0"},
      {std::string("7\0", 2), "0"},
      {"2147483647", "2147483647"},
      {"3000000000", "error: The user count '3000000000' is outside the range of a 32-bit integer"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [value, expected] = cases[i];
    SCOPED_TRACE(value ? "\"" + *value + "\"" : std::string("missing"));
    const int world = base + static_cast<int>(i);
    if (value) {
      client.Set(4, Key(world), *value);
    } else {
      client.Delete(4, Key(world));
    }
    EXPECT_EQ(Call(*service, world), expected);
    client.Delete(4, Key(world));
  }
}

TEST_F(RedisServiceTest, KeyOfAnotherTypeIsAnError) {
  auto client = Testing::RedisTestClient(Shared().Host, Shared().Port);
  auto service = Connect(Shared().EndPoint());
  const int world = 720000 + static_cast<int>(::getpid() % 1000);
  client.Delete(4, Key(world));
  client.Command({"RPUSH", Key(world), "1"});
  EXPECT_THAT(Call(*service, world), HasSubstr("error: WRONGTYPE"));
  client.Delete(4, Key(world));
}

TEST_F(RedisServiceTest, ManyConcurrentCallsFromSeveralThreadsEachGetTheirOwnAnswer) {
  auto client = Testing::RedisTestClient(Shared().Host, Shared().Port);
  auto service = Connect(Shared().EndPoint());
  const int base = 730000 + static_cast<int>(::getpid() % 1000) * 200;
  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) client.Set(4, Key(base + i), std::to_string(i * 3));

  // Several submitting threads, all calls outstanding at once on the one link: an answer
  // matched to the wrong caller shows as a wrong number.
  std::vector<std::future<std::int32_t>> futures(kCalls);
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = t; i < kCalls; i += 4) futures[i] = Start(*service, base + i);
    });
  }
  for (auto& submitter : submitters) submitter.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(Outcome(std::move(futures[i])), std::to_string(i * 3)) << i;
  for (int i = 0; i < kCalls; ++i) client.Delete(4, Key(base + i));
}

// Answers read together go to each caller's executor in one hand-over: every caller must
// still resume on its own, whichever other callers shared the read.
TEST_F(RedisServiceTest, EveryCallerResumesOnItsOwnExecutor) {
  auto service = Connect(Shared().EndPoint());
  constexpr int kContexts = 3;
  constexpr int kCallsEach = 60;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::atomic<int> resumed{0};
  std::atomic<int> elsewhere{0};
  for (int c = 0; c < kContexts; ++c) {
    asio::io_context& context = *contexts.emplace_back(std::make_unique<asio::io_context>(1));
    for (int i = 0; i < kCallsEach; ++i) {
      asio::co_spawn(
          context,
          [&service, &resumed, &elsewhere, caller = &context]() -> asio::awaitable<void> {
            try {
              co_await service->GetUserCount(2);
            } catch (const std::exception&) {
              // Another test may have left world 2 without a count: only where the caller resumes matters.
            }
            if (!caller->get_executor().running_in_this_thread()) ++elsewhere;
            ++resumed;
          },
          asio::detached);
    }
  }
  std::vector<std::thread> threads;
  for (auto& context : contexts) threads.emplace_back([&context] { context->run_for(kNoHang); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(resumed, kContexts * kCallsEach);
  EXPECT_EQ(elsewhere, 0);
}

TEST_F(RedisServiceTest, SecondEndPointIsUsedWhenTheFirstRefuses) {
  const Testing::ReservedPort refusing;
  auto service = Connect("127.0.0.1:" + std::to_string(refusing.Port()) + "," + Shared().EndPoint());
  EXPECT_EQ(Call(*service, 739999), "0");
}

TEST_F(RedisServiceTest, PasswordAndUserAreSentOnConnect) {
  RedisTestServer server({"--requirepass", "s3cret"});
  server.UsePassword("s3cret");
  server.Start();
  server.Client().Set(4, Key(2), "11");

  EXPECT_EQ(Call(*Connect(server.EndPoint() + ",password=s3cret"), 2), "11");
  EXPECT_EQ(Call(*Connect(server.EndPoint() + ",user=default,password=s3cret"), 2), "11");
  try {
    Connect(server.EndPoint() + ",password=wrong");
    FAIL() << "constructed";
  } catch (const RedisException& e) {
    EXPECT_THAT(e.what(), HasSubstr(server.EndPoint()));
    EXPECT_THAT(e.what(), testing::Not(HasSubstr("wrong")));
  }
  try {
    Connect(server.EndPoint());
    FAIL() << "constructed";
  } catch (const RedisException& e) {
    EXPECT_THAT(e.what(), HasSubstr("NOAUTH"));
  }
}

TEST_F(RedisServiceTest, CallWithoutAnswerFailsAfterTheSyncTimeoutAndLaterCallsSucceed) {
  RedisTestServer server;
  server.Start();
  auto client = server.Client();
  client.Set(4, Key(2), "5");
  auto service = Connect(server.EndPoint() + ",syncTimeout=300");
  EXPECT_EQ(Call(*service, 2), "5");

  // The server holds every client's commands for a while; our call must not wait for it.
  client.Command({"CLIENT", "PAUSE", "1500", "ALL"});
  const std::string stalled = Call(*service, 2);
  EXPECT_THAT(stalled, HasSubstr("error: "));
  EXPECT_THAT(stalled, HasSubstr("did not answer within 300 ms"));

  // Once the server answers again, a late answer must not reach a newer caller.
  client.Set(4, Key(2), "6");
  EXPECT_EQ(CallUntilAnswered(*service, 2), "6");
  EXPECT_EQ(Call(*service, 2), "6");
}

TEST_F(RedisServiceTest, RestartOfTheServerFailsCallsMeanwhileAndIsThenSurvived) {
  RedisTestServer server;
  server.Start();
  server.Client().Set(4, Key(2), "21");
  auto service = Connect(server.EndPoint() + ",connectTimeout=1000,syncTimeout=1000");
  EXPECT_EQ(Call(*service, 2), "21");

  server.Kill();
  // Calls during the outage fail, each with an error rather than a hang.
  std::vector<std::future<std::int32_t>> during;
  for (int i = 0; i < 20; ++i) during.push_back(Start(*service, 2));
  for (auto& future : during) EXPECT_THAT(Outcome(std::move(future)), HasSubstr("error: "));
  EXPECT_THAT(Call(*service, 2), HasSubstr(server.EndPoint()));

  server.Start();
  server.Client().Set(4, Key(2), "22");  // the killed server kept nothing
  EXPECT_EQ(CallUntilAnswered(*service, 2), "22");
  // Database 4 was selected again on the new link.
  server.Client().Set(0, Key(2), "0");
  EXPECT_EQ(Call(*service, 2), "22");
}

TEST_F(RedisServiceTest, WithoutAbortConnectTheServiceStartsAndConnectsLater) {
  RedisTestServer server;
  auto service = Connect(server.EndPoint() + ",abortConnect=false,connectTimeout=500");
  EXPECT_THAT(Call(*service, 2), HasSubstr("error: Could not connect to Redis at " + server.EndPoint()));
  server.Start();
  server.Client().Set(4, Key(2), "8");
  EXPECT_EQ(CallUntilAnswered(*service, 2), "8");
}

TEST_F(RedisServiceTest, DestroyingTheServiceFailsCallsStillWaiting) {
  RedisTestServer server;
  server.Start();
  auto client = server.Client();
  auto service = Connect(server.EndPoint() + ",syncTimeout=60000");
  EXPECT_EQ(Call(*service, 2), "0");

  client.Command({"CLIENT", "PAUSE", "3000", "ALL"});
  std::vector<std::future<std::int32_t>> waiting;
  for (int i = 0; i < 10; ++i) waiting.push_back(Start(*service, 2));
  std::this_thread::sleep_for(100ms);  // let them reach the link
  service.reset();
  for (auto& future : waiting) EXPECT_THAT(Outcome(std::move(future)), HasSubstr("error: "));
}

// Callers on several threads submit while the links are dropped under them and made again:
// whatever the moment, each call completes once, with a count or an error. `executorOf`
// gives the executor that submitting thread t spawns its calls on.
void ExpectEachCallCompletesOnceWhileLinksDrop(RedisService& service, RedisTestServer& server,
                                              const std::function<asio::any_io_executor(int)>& executorOf) {
  auto client = server.Client();
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 300;
  std::vector<std::atomic<int>> completions(kThreads * kCallsEach);
  std::atomic<int> completed{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        const int call = t * kCallsEach + i;
        asio::co_spawn(executorOf(t), service.GetUserCount(2), [&, call](std::exception_ptr error, std::int32_t count) {
          if (!error && count == 31) ++answered;
          ++completions[call];
          ++completed;
        });
        if (i % 20 == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  // Our links are the only other clients; the test client is spared.
  for (int drop = 0; drop < 3; ++drop) {
    std::this_thread::sleep_for(5ms);
    client.Command({"CLIENT", "KILL", "TYPE", "normal"});
  }
  for (auto& submitter : submitters) submitter.join();
  const auto deadline = std::chrono::steady_clock::now() + kNoHang;
  while (completed < kThreads * kCallsEach && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(100ms);  // a second completion would show by now
  int notOnce = 0;
  for (auto& count : completions) notOnce += count != 1 ? 1 : 0;
  EXPECT_EQ(notOnce, 0);
  EXPECT_GT(answered, 0);
}

TEST_F(RedisServiceTest, CallsFromSeveralThreadsWhileTheLinkDropsAndReturnsCompleteOnceEach) {
  std::signal(SIGPIPE, SIG_IGN);  // as the process does: a write may meet the dropped link
  RedisTestServer server;
  server.Start();
  server.Client().Set(4, Key(2), "31");
  auto service = Connect(server.EndPoint() + ",connectTimeout=1000,syncTimeout=2000");
  EXPECT_EQ(Call(*service, 2), "31");
  ExpectEachCallCompletesOnceWhileLinksDrop(*service, server, [this](int) { return workers_.get_executor(); });
  EXPECT_EQ(CallUntilAnswered(*service, 2), "31");
}

// What the link itself logged (the count lines left out), as "level template [end point]".
std::vector<std::string> LinkLog(const std::vector<LoggedEntry>& entries) {
  std::vector<std::string> lines;
  for (const LoggedEntry& entry : entries) {
    if (entry.Template.find("GetUserCount") != std::string::npos) continue;
    std::string line = std::to_string(static_cast<int>(entry.Level)) + " " + entry.Template;
    if (!entry.Args.empty()) line += " [" + std::get<std::string>(entry.Args[0].Value()) + "]";
    lines.push_back(line);
  }
  return lines;
}

std::string Line(LogLevel level, const std::string& text) {
  return std::to_string(static_cast<int>(level)) + " " + text;
}

TEST_F(RedisServiceTest, LostLinkIsLoggedOnceThroughFailedAttemptsAndThenItsRestoration) {
  RedisTestServer server;
  server.Start();
  auto service = Connect(server.EndPoint() + ",connectTimeout=1000");
  EXPECT_EQ(Call(*service, 2), "0");

  server.Kill();
  EXPECT_THAT(Call(*service, 2), HasSubstr("error: "));
  std::this_thread::sleep_for(400ms);  // several attempts fail meanwhile (100, 200 ms apart)
  EXPECT_THAT(Call(*service, 2), HasSubstr("error: Could not connect to Redis at " + server.EndPoint()));
  server.Start();
  EXPECT_EQ(CallUntilAnswered(*service, 2), "0");

  const std::string at = " [" + server.EndPoint() + "]";
  EXPECT_THAT(LinkLog(logger_->Entries()),
              testing::ElementsAre(Line(LogLevel::Debug, "Connected to Redis at {EndPoint}" + at),
                                   Line(LogLevel::Warning, "Redis connection to {EndPoint} lost: {Reason}" + at),
                                   Line(LogLevel::Information, "Redis connection to {EndPoint} restored" + at)));
}

TEST_F(RedisServiceTest, ServerDownAtStartIsLoggedOnceThroughFailedAttemptsAndThenTheRestoration) {
  RedisTestServer server;
  auto service = Connect(server.EndPoint() + ",abortConnect=false");
  std::this_thread::sleep_for(400ms);
  EXPECT_THAT(Call(*service, 2), HasSubstr("error: Could not connect to Redis at " + server.EndPoint()));
  server.Start();
  EXPECT_EQ(CallUntilAnswered(*service, 2), "0");

  const std::string refused = "Could not connect to Redis at " + server.EndPoint() + ": Connection refused";
  EXPECT_THAT(LinkLog(logger_->Entries()),
              testing::ElementsAre(Line(LogLevel::Warning, "{Message}; retrying in the background [" + refused + "]"),
                                   Line(LogLevel::Information,
                                        "Redis connection to {EndPoint} restored [" + server.EndPoint() + "]")));
}

TEST_F(RedisServiceTest, EndPointsAreTriedInOrderAndEachFailureIsNamed) {
  const Testing::ReservedPort firstPort;
  const Testing::ReservedPort secondPort;
  const std::string first = "127.0.0.1:" + std::to_string(firstPort.Port());
  const std::string second = "127.0.0.1:" + std::to_string(secondPort.Port());
  try {
    Connect(first + "," + second);
    FAIL() << "constructed";
  } catch (const RedisException& e) {
    EXPECT_STREQ(e.what(), ("Could not connect to Redis at " + first + ": Connection refused; at " + second +
                            ": Connection refused")
                               .c_str());
  }

  // One that accepts but never answers is given up after the connect time-out, and the next one used.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
  auto service = Connect("127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "," +
                         Shared().EndPoint() + ",connectTimeout=300");
  EXPECT_EQ(Call(*service, 739999), "0");
}

// A server that accepts and never answers keeps the link connecting.
class RedisServiceSilentServerTest : public RedisServiceTest {
 protected:
  asio::io_context io_;
  asio::ip::tcp::acceptor silent_{io_, {asio::ip::address_v4::loopback(), 0}};
  std::string EndPoint() const { return "127.0.0.1:" + std::to_string(silent_.local_endpoint().port()); }
};

TEST_F(RedisServiceSilentServerTest, CallsWhileStillConnectingFailAfterTheSyncTimeout) {
  auto service = Connect(EndPoint() + ",abortConnect=false,connectTimeout=10000,syncTimeout=300");
  EXPECT_EQ(Call(*service, 2), "error: No connection to Redis within 300 ms: still connecting to " + EndPoint());
}

TEST_F(RedisServiceSilentServerTest, DestroyingTheServiceWhileConnectingFailsCallsWaitingForTheLink) {
  auto service = Connect(EndPoint() + ",abortConnect=false,connectTimeout=10000,syncTimeout=60000");
  std::vector<std::future<std::int32_t>> waiting;
  for (int i = 0; i < 5; ++i) waiting.push_back(Start(*service, 2));
  std::this_thread::sleep_for(100ms);  // let them reach the queue of the link being made
  service.reset();
  for (auto& future : waiting) EXPECT_EQ(Outcome(std::move(future)), "error: The Redis connection has been closed");
}

// Callers on the threads of a worker pool, as in the server: each worker has a link of its own.
class RedisServiceOnWorkersTest : public RedisServiceTest {
 protected:
  static constexpr std::size_t kWorkers = 3;
  std::unique_ptr<WorkerPool> pool_ = std::make_unique<WorkerPool>(kWorkers);

  std::future<std::int32_t> StartOn(std::size_t worker, RedisService& service, int worldId) {
    return asio::co_spawn(pool_->Context(worker), service.GetUserCount(worldId), asio::use_future);
  }
  std::string CallOn(std::size_t worker, RedisService& service, int worldId) {
    return Outcome(StartOn(worker, service, worldId));
  }
  // A call from each worker, so that each has made its link.
  void CallFromEachWorker(RedisService& service, const std::string& expected) {
    for (std::size_t worker = 0; worker < kWorkers; ++worker) EXPECT_EQ(CallOn(worker, service, 2), expected);
  }
  // Calls from every worker that a paused server leaves waiting on the links.
  std::vector<std::future<std::int32_t>> CallsLeftWaiting(RedisTestServer& server, RedisService& service) {
    server.Client().Command({"CLIENT", "PAUSE", "3000", "ALL"});
    std::vector<std::future<std::int32_t>> waiting;
    for (std::size_t i = 0; i < 3 * kWorkers; ++i) waiting.push_back(StartOn(i % kWorkers, service, 2));
    std::this_thread::sleep_for(100ms);  // let them reach the links
    return waiting;
  }
};

TEST_F(RedisServiceOnWorkersTest, EachWorkerReadsOverALinkOfItsOwn) {
  RedisTestServer server;
  server.Start();
  auto client = server.Client();
  client.Set(4, Key(2), "17");
  auto service = Connect(server.EndPoint());
  for (int round = 0; round < 3; ++round) CallFromEachWorker(*service, "17");

  // Besides this client: the link made at construction, which has read nothing, and one
  // link a worker, whose last command was a GET.
  const std::string clients = client.Command({"CLIENT", "LIST"});
  auto count = [&clients](const std::string& what) {
    int found = 0;
    for (std::size_t at = clients.find(what); at != std::string::npos; at = clients.find(what, at + 1)) ++found;
    return found;
  };
  EXPECT_EQ(count("\n"), static_cast<int>(kWorkers) + 2) << clients;
  EXPECT_EQ(count(" cmd=get "), static_cast<int>(kWorkers)) << clients;
  EXPECT_EQ(count(" cmd=select "), 1) << clients;
}

// A worker does not wait for a name server: it resolves a host name elsewhere and connects to
// the address, as the first link does with the name.
TEST_F(RedisServiceOnWorkersTest, AHostNameIsResolvedForTheWorkersLinks) {
  RedisTestServer server;
  server.Start();
  server.Client().Set(4, Key(2), "8");
  auto service = Connect("localhost:" + std::to_string(server.Port()));
  CallFromEachWorker(*service, "8");
}

TEST_F(RedisServiceOnWorkersTest, CallsWhileTheLinksDropAndReturnCompleteOnceEach) {
  std::signal(SIGPIPE, SIG_IGN);
  RedisTestServer server;
  server.Start();
  server.Client().Set(4, Key(2), "31");
  auto service = Connect(server.EndPoint() + ",connectTimeout=1000,syncTimeout=2000");
  CallFromEachWorker(*service, "31");
  ExpectEachCallCompletesOnceWhileLinksDrop(*service, server,
                                            [this](int t) { return pool_->Context(t).get_executor(); });
  for (std::size_t worker = 0; worker < kWorkers; ++worker) {
    EXPECT_EQ(Retried([&] { return CallOn(worker, *service, 2); }), "31");
  }
}

// However many links an outage takes, it is one line when it begins and one when it ends.
TEST_F(RedisServiceOnWorkersTest, AnOutageOfEveryLinkIsLoggedOnceAndSoIsItsEnd) {
  RedisTestServer server;
  server.Start();
  auto service = Connect(server.EndPoint() + ",connectTimeout=1000");
  CallFromEachWorker(*service, "0");

  server.Kill();
  for (std::size_t worker = 0; worker < kWorkers; ++worker) {
    EXPECT_THAT(CallOn(worker, *service, 2), HasSubstr("error: "));
  }
  std::this_thread::sleep_for(400ms);
  server.Start();
  for (std::size_t worker = 0; worker < kWorkers; ++worker) {
    EXPECT_EQ(Retried([&] { return CallOn(worker, *service, 2); }), "0");
  }
  EXPECT_EQ(CallUntilAnswered(*service, 2), "0");  // the home link, from outside the pool

  std::vector<std::string> outage;
  for (const std::string& line : LinkLog(logger_->Entries())) {
    if (line.rfind(Line(LogLevel::Debug, ""), 0) != 0) outage.push_back(line);
  }
  const std::string at = " [" + server.EndPoint() + "]";
  EXPECT_THAT(outage,
              testing::ElementsAre(Line(LogLevel::Warning, "Redis connection to {EndPoint} lost: {Reason}" + at),
                                   Line(LogLevel::Information, "Redis connection to {EndPoint} restored" + at)));
}

TEST_F(RedisServiceOnWorkersTest, DestroyingTheServiceFailsTheWorkersCallsStillWaiting) {
  RedisTestServer server;
  server.Start();
  auto service = Connect(server.EndPoint() + ",syncTimeout=60000");
  CallFromEachWorker(*service, "0");

  std::vector<std::future<std::int32_t>> waiting = CallsLeftWaiting(server, *service);
  service.reset();
  for (auto& future : waiting) EXPECT_EQ(Outcome(std::move(future)), "error: The Redis connection has been closed");
}

// A pool that shuts down runs its contexts until they have nothing left to do: the workers'
// links must not count as such work for ever, and calls begun meanwhile are still answered.
TEST_F(RedisServiceOnWorkersTest, ThePoolsShutdownClosesTheLinksAndAnswersCallsUnderWay) {
  RedisTestServer server;
  server.Start();
  server.Client().Set(4, Key(2), "5");
  auto service = Connect(server.EndPoint());
  CallFromEachWorker(*service, "5");

  std::vector<std::future<std::int32_t>> late;
  pool_->OnShutdown([&] {
    for (std::size_t worker = 0; worker < 2 * kWorkers; ++worker) late.push_back(StartOn(worker, *service, 2));
  });
  const auto began = std::chrono::steady_clock::now();
  pool_->Shutdown(std::chrono::minutes(2));
  EXPECT_LT(std::chrono::steady_clock::now() - began, kNoHang);
  for (auto& future : late) EXPECT_EQ(Outcome(std::move(future)), "5");
}

// The pool may end first, with calls under way on its links: what the contexts held goes with
// them, and the service is destroyed later without reaching into them.
TEST_F(RedisServiceOnWorkersTest, ThePoolMayEndBeforeTheServiceWithCallsUnderWay) {
  RedisTestServer server;
  server.Start();
  auto service = Connect(server.EndPoint() + ",syncTimeout=60000");
  CallFromEachWorker(*service, "0");

  std::vector<std::future<std::int32_t>> waiting = CallsLeftWaiting(server, *service);
  pool_.reset();
  for (auto& future : waiting) EXPECT_THAT(Outcome(std::move(future)), HasSubstr("error: "));
  service.reset();
}

}  // namespace
}  // namespace VantorServer
