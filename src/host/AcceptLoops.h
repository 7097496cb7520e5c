// Takes the connections of one listening socket on every context of the worker pool: each
// context waits on the socket itself and accepts until nothing is left, so a connection is
// served by the thread whose wake-up took it, with no hand-over to another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace VantorServer {

class WorkerPool;

class AcceptLoops : public std::enable_shared_from_this<AcceptLoops> {
 public:
  // Given each accepted connection (non-blocking, close-on-exec, owned by the callee) and its
  // peer's address on the context that accepted it (`worker`: that context's index in the
  // pool), on that context's thread. Must not throw.
  using Accepted = std::function<void(boost::asio::io_context& context, std::size_t worker, int fd,
                                      const boost::asio::ip::tcp::endpoint& peer)>;
  // Given each failed accept other than a connection that vanished before it was taken, on
  // the failing context's thread; that context then accepts nothing for `retryDelay` (a full
  // descriptor table is not retried in a busy loop). Must not throw.
  using Failed = std::function<void(const boost::system::error_code& error)>;
  // Run once, on the thread of the loop that ended last. Must not throw.
  using Ended = std::function<void()>;

  // `listening` is bound and listening; it is kept for the context it was made on, and every
  // other context of `pool` waits on a duplicate of its descriptor (a failed duplicate throws
  // boost::system::system_error). One turn of a context takes at most `connectionsPerTurn`
  // connections before that context's other ready work runs: a burst of new connections
  // must not hold back the answers of those already taken.
  AcceptLoops(WorkerPool& pool, boost::asio::ip::tcp::acceptor listening, int connectionsPerTurn, Accepted accepted,
              Failed failed, std::chrono::milliseconds retryDelay);

  // Starts one loop on each context; `ended` runs once all of them have ended. The loops
  // keep this object alive until they end; then the callbacks are let go, so that one that
  // holds this object's owner makes no cycle.
  void Start(Ended ended = {});
  // Ends every loop: each context closes its own descriptor, after which the port is free.
  // Safe from any thread; later calls do nothing more.
  void Close();

  boost::asio::ip::tcp Protocol() const { return protocol_; }

 private:
  boost::asio::awaitable<void> Loop(std::size_t index);
  void LoopEnded();

  WorkerPool& pool_;
  boost::asio::ip::tcp protocol_;
  int connectionsPerTurn_;
  // One per context of the pool, made on that context and used only on its thread.
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
  Accepted accepted_;
  Failed failed_;
  std::chrono::milliseconds retryDelay_;
  Ended ended_;
  std::atomic<std::size_t> running_{0};
};

}  // namespace VantorServer
