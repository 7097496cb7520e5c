// Load of bench/status-load.sh: connect, optionally write one request, read until the server
// closes, connect again; a fixed number of connections open at once, for a fixed time. The
// same client drives the status server, the accept-write-close server and nginx (which is
// sent a minimal HTTP/1.1 request with "Connection: close"), so the three are measured alike.
// Each thread runs its own epoll loop over its share of the connections.
//
// Usage: bench_ConnectCloseLoad --port P [--concurrency 64] [--threads 4] [--seconds 5]
//                               [--http] [--min-bytes 9]
// Prints one line: connections per second, p50 and p99 of connect-to-close in microseconds,
// failed connections (refused, reset, or closed with fewer than --min-bytes bytes).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHttpRequest = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

struct Options {
  int port = 0;
  int concurrency = 64;
  int threads = 4;
  double seconds = 5;
  bool http = false;
  std::size_t minBytes = 9;
};

struct Slot {
  int fd = -1;
  Clock::time_point started;
  std::size_t received = 0;
  bool sent = false;
};

struct Totals {
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  std::vector<std::uint32_t> micros;  // connect-to-close of every completed connection
};

class Worker {
 public:
  Worker(const Options& options, int connections, const std::atomic<bool>& stop)
      : options_(options), slots_(static_cast<std::size_t>(connections)), stop_(stop) {
    address_.sin_family = AF_INET;
    address_.sin_port = htons(static_cast<std::uint16_t>(options.port));
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    totals_.micros.reserve(1 << 20);
  }

  void Run() {
    epoll_ = epoll_create1(0);
    for (std::size_t i = 0; i < slots_.size(); ++i) Open(i);
    epoll_event events[64];
    // After the stop, the connections in flight may finish for a moment; those that do not
    // are neither counted nor failed.
    Clock::time_point drainUntil = Clock::time_point::max();
    while (open_ > 0 && Clock::now() < drainUntil) {
      const int n = epoll_wait(epoll_, events, 64, 100);
      for (int e = 0; e < n; ++e) Ready(events[e].data.u64, events[e].events);
      if (stop_.load(std::memory_order_relaxed) && drainUntil == Clock::time_point::max()) {
        drainUntil = Clock::now() + std::chrono::seconds(2);
      }
    }
    for (Slot& slot : slots_) {
      if (slot.fd >= 0) close(slot.fd);
    }
    close(epoll_);
  }

  Totals& Result() { return totals_; }

 private:
  void Open(std::size_t index) {
    Slot& slot = slots_[index];
    slot = Slot{};
    if (stop_.load(std::memory_order_relaxed)) return;
    slot.started = Clock::now();
    slot.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.fd < 0) {
      perror("socket");
      std::exit(1);
    }
    const int one = 1;
    setsockopt(slot.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(slot.fd, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)) != 0 &&
        errno != EINPROGRESS) {
      Fail(index);
      return;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | (options_.http ? EPOLLOUT : 0u);
    event.data.u64 = index;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, slot.fd, &event);
    ++open_;
  }

  void Ready(std::size_t index, std::uint32_t events) {
    Slot& slot = slots_[index];
    if (slot.fd < 0) return;
    if (options_.http && !slot.sent && (events & EPOLLOUT)) {
      const ssize_t n = send(slot.fd, kHttpRequest.data(), kHttpRequest.size(), MSG_NOSIGNAL);
      if (n != static_cast<ssize_t>(kHttpRequest.size())) {
        End(index, false);
        return;
      }
      slot.sent = true;
      epoll_event event{};
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.u64 = index;
      epoll_ctl(epoll_, EPOLL_CTL_MOD, slot.fd, &event);
    }
    if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
    char buffer[4096];
    while (true) {
      const ssize_t n = recv(slot.fd, buffer, sizeof(buffer), 0);
      if (n > 0) {
        slot.received += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) {
        End(index, slot.received >= options_.minBytes);
        return;
      }
      if (errno == EAGAIN) return;
      End(index, false);
      return;
    }
  }

  void End(std::size_t index, bool answered) {
    Slot& slot = slots_[index];
    close(slot.fd);
    slot.fd = -1;
    --open_;
    if (answered) {
      ++totals_.done;
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - slot.started);
      totals_.micros.push_back(static_cast<std::uint32_t>(micros.count()));
    } else {
      ++totals_.failed;
    }
    Open(index);
  }

  void Fail(std::size_t index) {
    close(slots_[index].fd);
    slots_[index].fd = -1;
    ++totals_.failed;
    // A refused connect is retried at once; a server that is down makes this spin until the
    // stop, which the caller bounds.
    Open(index);
  }

  const Options& options_;
  std::vector<Slot> slots_;
  const std::atomic<bool>& stop_;
  sockaddr_in address_{};
  int epoll_ = -1;
  int open_ = 0;
  Totals totals_;
};

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      options.port = std::atoi(next());
    } else if (arg == "--concurrency") {
      options.concurrency = std::atoi(next());
    } else if (arg == "--threads") {
      options.threads = std::atoi(next());
    } else if (arg == "--seconds") {
      options.seconds = std::atof(next());
    } else if (arg == "--min-bytes") {
      options.minBytes = static_cast<std::size_t>(std::atoi(next()));
    } else if (arg == "--http") {
      options.http = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      std::exit(2);
    }
  }
  // Bounded: every connection leaves a TIME_WAIT entry on the server's side.
  if (options.port <= 0 || options.concurrency < 1 || options.threads < 1 || options.seconds <= 0 ||
      options.seconds > 60 || options.concurrency > 4096) {
    std::fprintf(stderr, "usage: %s --port P [--concurrency N<=4096] [--threads T] [--seconds S<=60] [--http]\n",
                 argv[0]);
    std::exit(2);
  }
  options.threads = std::min(options.threads, options.concurrency);
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < options.threads; ++t) {
    const int share = options.concurrency / options.threads + (t < options.concurrency % options.threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(options, share, stop));
  }
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back([&worker] { worker->Run(); });
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  stop = true;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& thread : threads) thread.join();

  std::uint64_t done = 0, failed = 0;
  std::vector<std::uint32_t> micros;
  for (auto& worker : workers) {
    done += worker->Result().done;
    failed += worker->Result().failed;
    micros.insert(micros.end(), worker->Result().micros.begin(), worker->Result().micros.end());
  }
  std::sort(micros.begin(), micros.end());
  auto percentile = [&](double p) -> std::uint32_t {
    if (micros.empty()) return 0;
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * static_cast<double>(micros.size())))];
  };
  // Connections finished in the drain after the stop are counted over the nominal time: a
  // few dozen against hundreds of thousands.
  std::printf("%.0f %u %u %llu\n", static_cast<double>(done) / elapsed, percentile(0.50), percentile(0.99),
              static_cast<unsigned long long>(failed));
  return 0;
}
