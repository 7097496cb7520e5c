// A real HTTP server on a loopback port with routes of the test's own, and a raw client that
// sends exact bytes and reads answers with a deadline, for the HTTP layer's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Beast's parser reads an empty boost::optional in a way that GCC's flow analysis cannot
// follow when the sanitizers are on: a false alarm inside the library.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/WorkerPool.h"
#include "http/HttpRouter.h"
#include "http/HttpServer.h"
#include "support/Await.h"

namespace VantorServer::Testing {

using namespace std::chrono_literals;

// One answer as the client read it.
struct RawResponse {
  int status = 0;
  std::string body;
  boost::beast::http::fields headers;
  bool keepAlive = true;
};

class RawClient {
 public:
  explicit RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False when the peer has closed (or reset) the connection.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads whatever comes within the time; false at end of stream (or reset).
  bool ReadSome(std::chrono::milliseconds timeout) {
    pollfd poll{fd_, POLLIN, 0};
    if (::poll(&poll, 1, static_cast<int>(timeout.count())) <= 0) return true;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Everything until the server closes the connection; none when it stays open longer.
  std::optional<std::string> ReadUntilClosed(std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < end) ReadSome(50ms);
    if (!closed_) return std::nullopt;
    std::string all = std::move(received_);
    received_.clear();
    return all;
  }

  // The next answer; none when the connection closes or nothing complete comes in time.
  std::optional<RawResponse> ReadResponse(bool head = false, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      boost::beast::http::response_parser<boost::beast::http::string_body> parser;
      parser.eager(true);
      parser.skip(head);
      parser.body_limit(64 * 1024 * 1024);
      boost::system::error_code error;
      std::size_t used = 0;
      while (used < received_.size()) {
        const std::size_t n = parser.put(boost::asio::buffer(received_.data() + used, received_.size() - used), error);
        used += n;
        if (error || parser.is_done() || n == 0) break;
      }
      if (parser.is_done()) {
        received_.erase(0, used);
        RawResponse response;
        response.status = static_cast<int>(parser.get().result_int());
        response.body = parser.get().body();
        response.headers = parser.get().base();
        response.keepAlive = parser.get().keep_alive();
        return response;
      }
      if (error && error != boost::beast::http::error::need_more) return std::nullopt;
      if (closed_ || std::chrono::steady_clock::now() >= end) return std::nullopt;
      ReadSome(50ms);
    }
  }

  bool Closed() const { return closed_; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

// A server on 127.0.0.1 with a port of the system's choice.
class TestServer {
 public:
  explicit TestServer(Http::HttpLimits limits = {}, std::vector<Http::HttpEndpoint> endpoints = {})
      : pool_(std::make_unique<WorkerPool>(2)), limits_(limits) {
    if (endpoints.empty()) {
      Http::HttpEndpoint plain;
      plain.address = {boost::asio::ip::address_v4::loopback(), 0};
      endpoints.push_back(plain);
    }
    endpoints_ = std::move(endpoints);
  }
  ~TestServer() {
    if (server_) server_->Stop();
    server_.reset();
    pool_->Stop();
  }

  Http::HttpRouter& Router() { return router_; }

  void Start() {
    Http::HttpServerOptions options;
    options.endpoints = endpoints_;
    options.limits = [this] { return limits_; };
    options.dispatcher = router_.Dispatcher();
    server_ = std::make_unique<Http::HttpServer>(*pool_, std::move(options));
    server_->Start();
  }
  unsigned short Port(std::size_t index = 0) const { return server_->BoundEndpoints().at(index).port(); }
  Http::HttpServer& Server() { return *server_; }
  WorkerPool& Pool() { return *pool_; }

 private:
  std::unique_ptr<WorkerPool> pool_;
  Http::HttpLimits limits_;
  std::vector<Http::HttpEndpoint> endpoints_;
  Http::HttpRouter router_;
  std::unique_ptr<Http::HttpServer> server_;
};

// Polls `condition` until it holds; false when it still does not after `timeout`.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A handler answering a fixed body.
inline Http::RequestHandler Answer(std::string body, int status = 200) {
  return [body, status](Http::HttpRequest&) -> boost::asio::awaitable<Http::HttpResponse> {
    Http::HttpResponse response;
    response.status = status;
    response.body = body;
    co_return response;
  };
}

// A handler echoing the request's body.
inline Http::RequestHandler Echo() {
  return [](Http::HttpRequest& request) -> boost::asio::awaitable<Http::HttpResponse> {
    co_await Http::ReadBody(request);
    Http::HttpResponse response;
    response.body = request.body;
    co_return response;
  };
}

// Keeps every line written to it, rendered.
class RecordingLogger : public ILogger {
 public:
  struct Entry {
    LogLevel level;
    int eventId;
    std::string message;
    bool hasException;
  };
  bool IsEnabled(LogLevel) const override { return true; }
  void Write(LogLevel level, int eventId, std::string_view messageTemplate, std::span<const LogValue> args,
             const std::exception* exception) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{level, eventId, RenderTemplate(messageTemplate, args), exception != nullptr});
  }
  std::vector<Entry> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace VantorServer::Testing
