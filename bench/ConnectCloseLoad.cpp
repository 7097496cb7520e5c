// Load of bench/status-load.sh: connect, optionally write one request, read until the server
// closes, connect again; a fixed number of connections open at once, for a fixed time. The
// same client drives the status server, the accept-write-close server and nginx (which is
// sent a minimal HTTP/1.1 request with "Connection: close"), so the three are measured alike.
// Each thread runs its own epoll loop over its share of the connections.
//
// With --tls (or --tls12, which offers nothing above TLS 1.2) every connection makes a full TLS
// handshake, sends the HTTP/1.1 request and reads the answer until the server closes. Every
// connection has a fresh TLS state and offers no session: a client that keeps its TLS object
// from one connection to the next resumes its last session instead, and measures that.
//
// Usage: bench_ConnectCloseLoad --port P [--concurrency 64] [--threads 4] [--seconds 5]
//                               [--http | --tls | --tls12] [--min-bytes 9]
// Prints one line: connections per second, p50 and p99 of connect-to-close in microseconds,
// failed connections (refused, reset, or closed with fewer than --min-bytes bytes).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include <utility>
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
  int tlsMaxVersion = 0;  // 0: plain TCP
  std::size_t minBytes = 9;
};

struct Slot {
  int fd = -1;
  SSL* ssl = nullptr;
  Clock::time_point started;
  std::size_t received = 0;
  bool sent = false;
  bool handshaken = false;
};

// The client's side of the TLS connections: no certificate check (the benchmark's certificate
// is its own), no session cache, and a server's close without close_notify ends the answer.
SSL_CTX* MakeClientContext(int maxVersion) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context || SSL_CTX_set_max_proto_version(context, maxVersion) != 1) {
    ERR_print_errors_fp(stderr);
    std::exit(1);
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return context;
}

struct Totals {
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  std::vector<std::uint32_t> micros;  // connect-to-close of every completed connection

  void Add(const Totals& other) {
    done += other.done;
    failed += other.failed;
    micros.insert(micros.end(), other.micros.begin(), other.micros.end());
  }
};

class Worker {
 public:
  Worker(const Options& options, SSL_CTX* tls, int connections, const std::atomic<bool>& stop)
      : options_(options), tls_(tls), slots_(static_cast<std::size_t>(connections)), stop_(stop) {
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
      if (slot.ssl) SSL_free(slot.ssl);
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
    if (tls_) {
      slot.ssl = SSL_new(tls_);
      if (!slot.ssl || SSL_set_fd(slot.ssl, slot.fd) != 1) {
        ERR_print_errors_fp(stderr);
        std::exit(1);
      }
      SSL_set_connect_state(slot.ssl);
      // Edge-triggered on both directions: each event drives the connection as far as it goes.
      event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    } else {
      event.events = EPOLLIN | EPOLLRDHUP | (options_.http ? EPOLLOUT : 0u);
    }
    event.data.u64 = index;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, slot.fd, &event);
    ++open_;
  }

  void Ready(std::size_t index, std::uint32_t events) {
    Slot& slot = slots_[index];
    if (slot.fd < 0) return;
    if (slot.ssl) {
      DriveTls(index);
      return;
    }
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

  // The handshake, the request, then the answer until the server's close. Returns at the first
  // call that waits for the socket.
  void DriveTls(std::size_t index) {
    Slot& slot = slots_[index];
    auto waits = [&](int result) {
      const int error = SSL_get_error(slot.ssl, result);
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    };
    if (!slot.handshaken) {
      const int result = SSL_do_handshake(slot.ssl);
      if (result != 1) {
        if (!waits(result)) End(index, false);
        return;
      }
      if (SSL_session_reused(slot.ssl)) {
        std::fprintf(stderr, "a TLS session was resumed\n");
        std::exit(1);
      }
      slot.handshaken = true;
    }
    if (!slot.sent) {
      const int result = SSL_write(slot.ssl, kHttpRequest.data(), static_cast<int>(kHttpRequest.size()));
      if (result <= 0) {
        if (!waits(result)) End(index, false);
        return;
      }
      slot.sent = true;
    }
    char buffer[4096];
    while (true) {
      const int result = SSL_read(slot.ssl, buffer, sizeof(buffer));
      if (result > 0) {
        slot.received += static_cast<std::size_t>(result);
        continue;
      }
      if (waits(result)) return;
      const bool closed = SSL_get_error(slot.ssl, result) == SSL_ERROR_ZERO_RETURN;
      ERR_clear_error();
      End(index, closed && slot.received >= options_.minBytes);
      return;
    }
  }

  void End(std::size_t index, bool answered) {
    Slot& slot = slots_[index];
    if (slot.ssl) {
      ERR_clear_error();  // a failure's entries must not be read as the next connection's
      SSL_free(slot.ssl);
      slot.ssl = nullptr;
    }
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
  SSL_CTX* const tls_;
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
    } else if (arg == "--tls") {
      options.tlsMaxVersion = TLS1_3_VERSION;
    } else if (arg == "--tls12") {
      options.tlsMaxVersion = TLS1_2_VERSION;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      std::exit(2);
    }
  }
  // Bounded: every connection leaves a TIME_WAIT entry on the server's side.
  if (options.port <= 0 || options.concurrency < 1 || options.threads < 1 || options.seconds <= 0 ||
      options.seconds > 60 || options.concurrency > 4096) {
    std::fprintf(stderr,
                 "usage: %s --port P [--concurrency N<=4096] [--threads T] [--seconds S<=60] "
                 "[--http | --tls | --tls12]\n",
                 argv[0]);
    std::exit(2);
  }
  options.threads = std::min(options.threads, options.concurrency);
  return options;
}

int Share(const Options& options, int worker) {
  return options.concurrency / options.threads + (worker < options.concurrency % options.threads ? 1 : 0);
}

// Runs workers [first, first + count) on threads of this process for the set time, and merges
// their totals; `elapsed` is the time until the stop.
Totals RunWorkers(const Options& options, SSL_CTX* tls, int first, int count, double& elapsed) {
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = first; t < first + count; ++t) workers.push_back(std::make_unique<Worker>(options, tls, Share(options, t), stop));
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back([&worker] { worker->Run(); });
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  stop = true;
  elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& thread : threads) thread.join();
  Totals all;
  for (auto& worker : workers) all.Add(worker->Result());
  return all;
}

// All `size` bytes through `transfer` (read or write), across short transfers and interruptions.
template <class Transfer, class Byte>
bool Whole(Transfer transfer, int fd, Byte* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = transfer(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// What a child process sends back, before its latencies.
struct ChildReport {
  double elapsed = 0;
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  std::uint64_t latencies = 0;
};

// TLS clients run one worker to a process: OpenSSL's library state is shared by the threads of
// a process, and its locks, not the handshakes, would bound a threaded client. Each child
// sends its totals back through a pipe.
Totals RunProcesses(const Options& options, double& elapsed) {
  std::vector<std::pair<pid_t, int>> children;
  for (int t = 0; t < options.threads; ++t) {
    int ends[2];
    if (pipe(ends) != 0) {
      perror("pipe");
      std::exit(1);
    }
    const pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      std::exit(1);
    }
    if (pid == 0) {
      close(ends[0]);
      ChildReport report;
      const Totals totals = RunWorkers(options, MakeClientContext(options.tlsMaxVersion), t, 1, report.elapsed);
      report.done = totals.done;
      report.failed = totals.failed;
      report.latencies = totals.micros.size();
      const bool written =
          Whole(::write, ends[1], reinterpret_cast<const char*>(&report), sizeof report) &&
          Whole(::write, ends[1], reinterpret_cast<const char*>(totals.micros.data()),
                totals.micros.size() * sizeof(std::uint32_t));
      _exit(written ? 0 : 1);
    }
    close(ends[1]);
    children.emplace_back(pid, ends[0]);
  }
  Totals all;
  elapsed = 0;
  for (const auto& [pid, fd] : children) {
    ChildReport report;
    Totals part;
    bool read = Whole(::read, fd, reinterpret_cast<char*>(&report), sizeof report);
    if (read) {
      part.done = report.done;
      part.failed = report.failed;
      part.micros.resize(report.latencies);
      read = Whole(::read, fd, reinterpret_cast<char*>(part.micros.data()), part.micros.size() * sizeof(std::uint32_t));
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "a client process failed\n");
      std::exit(1);
    }
    elapsed = std::max(elapsed, report.elapsed);
    all.Add(part);
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  double elapsed = 0;
  Totals totals = options.tlsMaxVersion != 0 ? RunProcesses(options, elapsed)
                                             : RunWorkers(options, nullptr, 0, options.threads, elapsed);
  std::vector<std::uint32_t>& micros = totals.micros;
  std::sort(micros.begin(), micros.end());
  auto percentile = [&](double p) -> std::uint32_t {
    if (micros.empty()) return 0;
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * static_cast<double>(micros.size())))];
  };
  // Connections finished in the drain after the stop are counted over the nominal time: a
  // few dozen against hundreds of thousands.
  std::printf("%.0f %u %u %llu\n", static_cast<double>(totals.done) / elapsed, percentile(0.50),
              percentile(0.99), static_cast<unsigned long long>(totals.failed));
  return 0;
}
