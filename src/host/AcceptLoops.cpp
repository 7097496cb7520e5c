#include "host/AcceptLoops.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "host/RethrowFailure.h"
#include "host/WorkerPool.h"

namespace VantorServer {

namespace asio = boost::asio;
using asio::ip::tcp;

AcceptLoops::AcceptLoops(WorkerPool& pool, tcp::acceptor listening, int connectionsPerTurn, Accepted accepted,
                         Failed failed, std::chrono::milliseconds retryDelay)
    : pool_(pool),
      protocol_(listening.local_endpoint().protocol()),
      connectionsPerTurn_(connectionsPerTurn),
      accepted_(std::move(accepted)),
      failed_(std::move(failed)),
      retryDelay_(retryDelay) {
  // The loops take connections with accept4 until none is left: that call must not block.
  // The flag belongs to the socket, so the duplicates below share it.
  listening.non_blocking(true);
  const int fd = listening.native_handle();
  auto* own = &static_cast<asio::io_context&>(listening.get_executor().context());
  std::unique_ptr<tcp::acceptor> kept = std::make_unique<tcp::acceptor>(std::move(listening));
  for (std::size_t i = 0; i < pool_.Size(); ++i) {
    asio::io_context& context = pool_.Context(i);
    if (&context == own && kept) {
      acceptors_.push_back(std::move(kept));
      continue;
    }
    // Each context's reactor holds its own descriptor of the one listening socket.
    const int copy = ::dup(fd);
    if (copy < 0) throw boost::system::system_error(errno, boost::system::system_category(), "dup");
    auto acceptor = std::make_unique<tcp::acceptor>(context);
    boost::system::error_code error;
    acceptor->assign(protocol_, copy, error);
    if (error) {
      ::close(copy);
      throw boost::system::system_error(error, "assign");
    }
    acceptors_.push_back(std::move(acceptor));
  }
  // A listening socket made outside the pool still serves, on its own context, in place of
  // the first context's copy.
  if (kept) acceptors_.front() = std::move(kept);
}

void AcceptLoops::Start(Ended ended) {
  ended_ = std::move(ended);
  running_ = acceptors_.size();
  for (std::size_t i = 0; i < acceptors_.size(); ++i) {
    asio::co_spawn(acceptors_[i]->get_executor(), Loop(i), [self = shared_from_this()](std::exception_ptr failure) {
      self->LoopEnded();
      RethrowFailure()(failure);
    });
  }
}

void AcceptLoops::LoopEnded() {
  if (running_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // No loop is left to call them.
  Accepted accepted = std::exchange(accepted_, nullptr);
  Failed failed = std::exchange(failed_, nullptr);
  Ended ended = std::exchange(ended_, nullptr);
  if (ended) ended();
}

void AcceptLoops::Close() {
  for (auto& acceptor : acceptors_) {
    asio::post(acceptor->get_executor(), [self = shared_from_this(), acceptor = acceptor.get()] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
}

asio::awaitable<void> AcceptLoops::Loop(std::size_t index) {
  auto self = shared_from_this();
  tcp::acceptor& acceptor = *acceptors_[index];
  auto& context = static_cast<asio::io_context&>(acceptor.get_executor().context());
  while (acceptor.is_open()) {
    int taken = 0;
    int failure = 0;
    while (taken < connectionsPerTurn_) {
      tcp::endpoint peer;
      socklen_t size = static_cast<socklen_t>(peer.capacity());
      const int fd = ::accept4(acceptor.native_handle(), peer.data(), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        ++taken;
        peer.resize(size);
        accepted_(context, index, fd, peer);
        continue;
      }
      // A connection reset before it was taken, or an interrupted call: take the next one.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) failure = errno;
      break;
    }
    if (failure != 0) {
      failed_(boost::system::error_code(failure, boost::system::system_category()));
      asio::steady_timer pause(context, retryDelay_);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    } else if (taken == connectionsPerTurn_) {
      co_await asio::post(context, asio::use_awaitable);
    } else {
      // Nothing left: wait until the socket has another connection (or is closed).
      co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    }
  }
}

}  // namespace VantorServer
