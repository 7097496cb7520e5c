// 10,000 idle game-client connections held open on the built server with heartbeats flowing
// both ways (28037 from the server every 10 s, 60243 from each client every 10 s): the
// server's resident memory per connection and its CPU time while they idle.
//
// Targets: at most 10 KiB of resident memory per connection, under 5% of one core.
// Needs the test Redis (the server will not start without one): eval "$(scripts/services.sh env)".
// VANTOR_BENCH_CONNECTIONS sets another count (open files are capped at 20,000 per process,
// and this client holds one per connection); VANTOR_BENCH_CLIENT_HEARTBEATS=0 leaves the
// clients silent, so that only the server's own heartbeats flow; VANTOR_BENCH_SERVER_CORES
// (a taskset list such as "0,1") runs the server on those cores.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "integration/RedisTestServer.h"
#include "support/Files.h"

namespace VantorServer::IdleConnectionsBench {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The server process, its output discarded.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& workDirectory) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(workDirectory.c_str()) != 0) ::_exit(127);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (const char* cores = std::getenv("VANTOR_BENCH_SERVER_CORES"); cores != nullptr && *cores != '\0') {
        ::execlp("taskset", "taskset", "-c", cores, VANTOR_SERVER_EXE, static_cast<char*>(nullptr));
      } else {
        ::execl(VANTOR_SERVER_EXE, VANTOR_SERVER_EXE, static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
  }
  ~ServerProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }

  // Resident memory in KiB.
  long ResidentKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    throw std::runtime_error("no VmRSS for the server");
  }
  // User and system CPU time in clock ticks.
  long CpuTicks() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) {
        stime = std::stol(field);
        break;
      }
    }
    return utime + stime;
  }

 private:
  pid_t pid_ = -1;
};

const std::vector<std::uint8_t> kClientHeartbeat = {17, 0, 0, 0, 0, 0x53, 0xEB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// One idle client: reads whatever the server sends, and sends its heartbeat every 10 s,
// starting at a random moment so that the clients do not all send at once.
asio::awaitable<void> IdleClient(tcp::socket socket, std::chrono::milliseconds firstBeat, bool beat) {
  auto executor = co_await asio::this_coro::executor;
  auto reader = [](tcp::socket& s) -> asio::awaitable<void> {
    std::uint8_t buffer[64];
    while (true) {
      auto [error, n] = co_await s.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
    }
  };
  auto reading = reader(socket);
  asio::co_spawn(executor, std::move(reading), asio::detached);
  asio::steady_timer timer(executor, beat ? firstBeat : std::chrono::milliseconds(3600000));
  while (true) {
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;
    auto [error, n] = co_await asio::async_write(socket, asio::buffer(kClientHeartbeat), asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    timer.expires_after(10s);
  }
}

void BM_IdleConnections(benchmark::State& state) {
  const auto redis = Testing::SharedRedis::FromEnvironment();
  if (!redis) {
    state.SkipWithError("VANTOR_TEST_REDIS_* not set: eval \"$(scripts/services.sh env)\"");
    return;
  }
  int connections = 10000;
  if (const char* count = std::getenv("VANTOR_BENCH_CONNECTIONS")) connections = std::max(1, std::atoi(count));
  const char* beats = std::getenv("VANTOR_BENCH_CLIENT_HEARTBEATS");
  const bool clientHeartbeats = beats == nullptr || std::string(beats) != "0";

  const auto work = std::filesystem::temp_directory_path() / ("vantor-idle-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  const std::uint16_t port = Testing::FreePort();
  Testing::WriteFile(work / "config.json", R"({ "ConnectionStrings": { "redis": ")" + redis->EndPoint() +
                                               R"(" }, "StatusServerPort": )" + std::to_string(Testing::FreePort()) +
                                               R"(, "VantorServerListenPort": )" + std::to_string(port) + " }");
  ServerProcess server(work);
  const tcp::endpoint endPoint(asio::ip::make_address("127.0.0.1"), port);

  asio::io_context client(1);
  for (int attempt = 0;; ++attempt) {
    tcp::socket probe(client);
    boost::system::error_code error;
    probe.connect(endPoint, error);
    if (!error) break;
    if (attempt > 200) {
      state.SkipWithError("the server did not start");
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(500ms);

  for (auto _ : state) {
    const long before = server.ResidentKiB();
    std::mt19937 random(7);
    std::uniform_int_distribution<int> spread(0, 9999);
    for (int i = 0; i < connections; ++i) {
      tcp::socket socket(client);
      socket.connect(endPoint);
      asio::co_spawn(client, IdleClient(std::move(socket), std::chrono::milliseconds(spread(random)), clientHeartbeats), asio::detached);
      if (i % 500 == 499) client.poll();  // keep up with the first heartbeats
    }
    std::thread runner([&] { client.run_for(32s); });
    std::this_thread::sleep_for(10s);  // every connection has seen a heartbeat each way
    const long after = server.ResidentKiB();
    const long ticksBefore = server.CpuTicks();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20s);
    const long ticks = server.CpuTicks() - ticksBefore;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    runner.join();

    state.counters["connections"] = connections;
    state.counters["client_heartbeats"] = clientHeartbeats;
    state.counters["rss_before_MiB"] = before / 1024.0;
    state.counters["rss_after_MiB"] = after / 1024.0;
    state.counters["KiB_per_connection"] = static_cast<double>(after - before) / connections;
    state.counters["cpu_percent_of_one_core"] = 100.0 * ticks / (static_cast<double>(::sysconf(_SC_CLK_TCK)) * seconds);
  }
  std::filesystem::remove_all(work);
}
BENCHMARK(BM_IdleConnections)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace VantorServer::IdleConnectionsBench

BENCHMARK_MAIN();
