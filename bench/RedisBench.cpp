// RedisService::GetUserCount at concurrency 50 (50 calls outstanding: 50 coroutines on a
// worker pool, each calling in a loop) against the anchor, redis-benchmark's GET rate with 50
// connections on the same server, measured before and after in the same run. The log line of
// GetUserCount goes to a logger whose level is off, so it costs only the level check.
//
// Needs the test Redis: eval "$(scripts/services.sh env)" (VANTOR_TEST_REDIS_HOST and _PORT)
// and redis-benchmark on the PATH. Prints the ratio at the end; the target is at least 70%.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchEnvironment.h"
#include "data/RedisService.h"
#include "host/configuration/Configuration.h"
#include "support/FixedConfiguration.h"

namespace VantorServer::RedisBench {

namespace asio = boost::asio;

constexpr int kConcurrency = 50;
constexpr int kRound = 400;  // calls per coroutine per iteration
constexpr int kAnchorRequests = 200000;
constexpr int kWorldId = 990002;  // a key of the bench's own on the shared server
constexpr unsigned kWorkerThreads = 4;

using Bench::Env;

class SilentLogger : public ILogger {
 public:
  bool IsEnabled(LogLevel) const override { return false; }
  void Write(LogLevel, int, std::string_view, std::span<const LogValue>, const std::exception*) override {}
};

class Environment {
 public:
  static Environment* Get() {
    return Bench::MakeOnce<Environment>([] {
      if (Env("VANTOR_TEST_REDIS_HOST").empty() || Env("VANTOR_TEST_REDIS_PORT").empty()) throw std::runtime_error("VANTOR_TEST_REDIS_HOST/_PORT not set: eval \"$(scripts/services.sh env)\"");
      return std::unique_ptr<Environment>(new Environment());
    });
  }

  ~Environment() {
    service_.reset();
    guard_.reset();
    workers_.stop();
    for (auto& thread : threads_) thread.join();
  }

  RedisService& Service() { return *service_; }
  asio::io_context& Workers() { return workers_; }
  std::string Host() const { return Env("VANTOR_TEST_REDIS_HOST"); }
  std::string Port() const { return Env("VANTOR_TEST_REDIS_PORT"); }

 private:
  Environment() : guard_(workers_.get_executor()) {
    redisContext* context = redisConnect(Host().c_str(), std::stoi(Port()));
    if (context == nullptr || context->err) throw std::runtime_error("cannot reach the test Redis");
    const std::string key = std::to_string(kWorldId) + ":WorldServer:UserCount";
    freeReplyObject(redisCommand(context, "SELECT 4"));
    freeReplyObject(redisCommand(context, "SET %s %s", key.c_str(), "1234"));
    redisFree(context);

    service_ = std::make_unique<RedisService>(std::make_shared<SilentLogger>(),
                                              std::make_shared<Testing::FixedConfiguration>(
                                                  std::vector<std::pair<std::string, std::string>>{
                                                      {"ConnectionStrings:redis", Host() + ":" + Port()}}));
    for (unsigned i = 0; i < kWorkerThreads; ++i) threads_.emplace_back([this] { workers_.run(); });
  }

  asio::io_context workers_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::unique_ptr<RedisService> service_;
};

std::mutex resultsMutex;
std::vector<double> anchorRates;
std::vector<double> serviceRates;

void BM_RedisBenchmarkAnchor(benchmark::State& state) {
  Environment* environment = Bench::GetOrSkip<Environment>(state);
  if (!environment) return;
  const std::string command = "redis-benchmark -h " + environment->Host() + " -p " + environment->Port() +
                              " -t get -c " + std::to_string(kConcurrency) + " -n " + std::to_string(kAnchorRequests) +
                              " -q 2>&1";
  double rate = 0;
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("cannot start redis-benchmark");
      return;
    }
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) output.append(buffer, n);
    const int status = ::pclose(pipe);
    // -q ends with "GET: <rate> requests per second, ..." after progress lines ending in CR.
    const std::size_t at = output.rfind("GET: ");
    if (status != 0 || at == std::string::npos) {
      state.SkipWithError(("redis-benchmark failed: " + output.substr(0, 200)).c_str());
      return;
    }
    rate = std::strtod(output.c_str() + at + 5, nullptr);
  }
  state.counters["requests_per_second"] = rate;
  std::lock_guard lock(resultsMutex);
  anchorRates.push_back(rate);
}

// One iteration: kConcurrency coroutines, each making kRound calls one after another, so
// that kConcurrency calls are outstanding all the time.
void BM_GetUserCount(benchmark::State& state) {
  Environment* environment = Bench::GetOrSkip<Environment>(state);
  if (!environment) return;
  RedisService& service = environment->Service();
  std::int64_t calls = 0;
  std::chrono::steady_clock::duration elapsed{};
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    std::latch done(kConcurrency);
    std::atomic<int> wrong = 0;
    for (int c = 0; c < kConcurrency; ++c) {
      auto caller = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRound; ++i) {
          if (co_await service.GetUserCount(kWorldId) != 1234) ++wrong;
        }
      };
      asio::co_spawn(environment->Workers(), caller, [&](std::exception_ptr error) {
        if (error) ++wrong;
        done.count_down();
      });
    }
    done.wait();
    elapsed += std::chrono::steady_clock::now() - started;
    calls += static_cast<std::int64_t>(kConcurrency) * kRound;
    if (wrong != 0) {
      state.SkipWithError("a call failed or returned a wrong count");
      return;
    }
  }
  state.SetItemsProcessed(calls);
  const double rate = static_cast<double>(calls) / std::chrono::duration<double>(elapsed).count();
  state.counters["requests_per_second"] = rate;
  std::lock_guard lock(resultsMutex);
  serviceRates.push_back(rate);
}

BENCHMARK(BM_RedisBenchmarkAnchor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetUserCount)->UseRealTime()->MinTime(3)->Unit(benchmark::kMillisecond);
// The anchor again, so that a machine that got busier or quieter meanwhile shows.
BENCHMARK(BM_RedisBenchmarkAnchor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace VantorServer::RedisBench

int main(int argc, char** argv) {
  using namespace VantorServer::RedisBench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!anchorRates.empty() && !serviceRates.empty()) {
    double anchor = 0;
    for (double rate : anchorRates) anchor += rate;
    anchor /= static_cast<double>(anchorRates.size());
    const double ours = serviceRates.back();
    std::printf(
        "\nGetUserCount at concurrency %d: %.0f calls/s; redis-benchmark GET -c %d: %.0f requests/s "
        "(mean of %zu runs); ratio %.0f%% (target at least 70%%)\n",
        kConcurrency, ours, kConcurrency, anchor, anchorRates.size(), 100.0 * ours / anchor);
  }
  return 0;
}
