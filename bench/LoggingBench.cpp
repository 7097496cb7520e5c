// What logging costs the caller: one entry with two placeholders through our file log, and
// the same text through an asynchronous file logger of a widely used library, from 1 and
// from 8 threads at once. Both write into a temporary directory; no console.
//
// Each run logs a fixed number of entries per thread, and both queues are drained before a
// run starts, so neither queue ever fills: what is measured is the caller's side alone
// (rendering, the entry's text, the hand-off), not the disk.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "host/logging/FileLogger.h"
#include "host/logging/FileLoggerProvider.h"
#include "host/logging/LoggerFactory.h"

namespace {

namespace fs = std::filesystem;
using namespace VantorServer;

constexpr int kEntriesPerThread = 20000;
constexpr std::size_t kLibraryQueueSlots = 1 << 18;  // room for 8 threads' entries of one run

struct Setup {
  Setup() {
    directory = fs::temp_directory_path() / ("vantor-logging-bench-" + std::to_string(::getpid()));
    fs::create_directories(directory);
    factory.SetMinimumLevel(LogLevel::Information);
    factory.AddProvider(std::make_shared<FileLoggerProvider>((directory / "ours").string()));
    ours = factory.CreateLogger("VantorServer.UserService");

    pool = std::make_shared<spdlog::details::thread_pool>(kLibraryQueueSlots, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((directory / "library.txt").string());
    library = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
    library->set_pattern("%m/%d/%Y %H:%M:%S %l: %v");
  }
  ~Setup() {
    library->flush();
    library.reset();
    pool.reset();
    fs::remove_all(directory);
  }

  fs::path directory;
  LoggerFactory factory;
  LoggerPtr ours;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> library;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

// "Time" of a multi-threaded run is the wall time divided by the entries of all threads;
// caller_s is what one caller spends per entry (wall time / its own entries), the figure to
// compare between the two loggers.
void CountPerCaller(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  state.counters["caller_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert | benchmark::Counter::kAvgThreads);
}

const std::string kUsername = "alice";
const std::string kAddress = "192.168.100.200";

void BM_FileLog_Ours(benchmark::State& state) {
  Setup& setup = Shared();
  if (state.thread_index() == 0) FileLogger::Process();  // start each run with an empty queue
  for (auto _ : state) {
    setup.ours->LogInformation("User Login({Username}, {ipAddress}) => OK", kUsername, kAddress);
  }
  CountPerCaller(state);
}

// The same entry logged inside two open scopes (a connection's and a request's), as the
// servers' entries will be: what carrying the scopes costs the caller.
void BM_FileLog_OursInScopes(benchmark::State& state) {
  Setup& setup = Shared();
  if (state.thread_index() == 0) FileLogger::Process();
  auto connection = setup.ours->BeginScope("ConnectionId:{ConnectionId}", state.thread_index());
  auto request = setup.ours->BeginScope("RequestPath:{Path}", "/login");
  for (auto _ : state) {
    setup.ours->LogInformation("User Login({Username}, {ipAddress}) => OK", kUsername, kAddress);
  }
  CountPerCaller(state);
}

void BM_FileLog_AsyncLibrary(benchmark::State& state) {
  Setup& setup = Shared();
  if (state.thread_index() == 0) {
    while (setup.pool->queue_size() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto _ : state) {
    setup.library->info("User Login({}, {}) => OK", kUsername, kAddress);
  }
  CountPerCaller(state);
}

// Real time per entry as each caller sees it: a caller that waits on a lock uses no CPU
// while waiting, so CPU time would hide exactly the cost that matters here.
BENCHMARK(BM_FileLog_Ours)->Iterations(kEntriesPerThread)->Threads(1)->Threads(8)->UseRealTime()->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_FileLog_OursInScopes)->Iterations(kEntriesPerThread)->Threads(1)->Threads(8)->UseRealTime()
    ->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_FileLog_AsyncLibrary)->Iterations(kEntriesPerThread)->Threads(1)->Threads(8)->UseRealTime()
    ->Repetitions(7)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
