// The anchors of the server benchmarks: the least a server of this stack can do for the same
// traffic, on a worker pool like the servers' own (bench_ServersBench, bench_StatusServer).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio.hpp>

#include "host/WorkerPool.h"
#include "host/AcceptLoops.h"
#include "servers/StatusListener.h"

namespace VantorServer::Bench {

// Per heartbeat: read 17 bytes, write them back.
inline boost::asio::awaitable<void> EchoConnection(boost::asio::ip::tcp::socket socket) {
  namespace asio = boost::asio;
  std::array<std::uint8_t, 17> frame;
  while (true) {
    auto [readError, n] = co_await asio::async_read(socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    if (readError) co_return;
    auto [writeError, m] = co_await asio::async_write(socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    if (writeError) co_return;
  }
}


// Accepts on one context of the pool and serves each connection on the next context, as the
// servers under test do. Stops accepting when the pool shuts down.
class AnchorServer {
 public:
  using Serve = boost::asio::awaitable<void> (*)(boost::asio::ip::tcp::socket);
  AnchorServer(WorkerPool& pool, Serve serve, std::uint16_t port = 0)
      : pool_(pool),
        acceptor_(pool.NextContext(),
                  boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port)) {
    acceptor_.listen(4096);
    boost::asio::co_spawn(acceptor_.get_executor(), Accept(serve), boost::asio::detached);
  }
  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::awaitable<void> Accept(Serve serve) {
    namespace asio = boost::asio;
    while (acceptor_.is_open()) {
      auto [error, socket] = co_await acceptor_.async_accept(pool_.NextContext(), asio::as_tuple(asio::use_awaitable));
      if (error) continue;
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
    }
  }
  WorkerPool& pool_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// The least a status server of this stack can do: accepted as the status server accepts (on
// every context of the pool, AcceptLoops), a constant text of an answer's length written at
// once, shut down and closed. Stops accepting when the pool shuts down.
class AcceptWriteCloseServer {
 public:
  explicit AcceptWriteCloseServer(WorkerPool& pool, std::uint16_t port = 0) {
    boost::asio::ip::tcp::acceptor listening(
        pool.NextContext(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    listening.listen(4096);
    port_ = listening.local_endpoint().port();
    loops_ = std::make_shared<AcceptLoops>(pool, std::move(listening), StatusListener::kConnectionsPerTurn, &Answer,
                                           [](const boost::system::error_code&) {}, std::chrono::milliseconds(100));
    loops_->Start();
    pool.OnShutdown([loops = loops_] { loops->Close(); });
  }
  std::uint16_t Port() const { return port_; }

 private:
  static void Answer(boost::asio::io_context&, std::size_t, int fd, const boost::asio::ip::tcp::endpoint&) {
    static constexpr char kText[] = "/TAVO/0/;";
    (void)::send(fd, kText, sizeof(kText) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  std::shared_ptr<AcceptLoops> loops_;
  std::uint16_t port_ = 0;
};

}  // namespace VantorServer::Bench
