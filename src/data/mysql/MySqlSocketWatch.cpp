#include "data/mysql/MySqlSocketWatch.h"

#include <mysql.h>

#include "data/mysql/MySqlRegisteredSocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

// GCC sees the coroutine frames' allocation (Asio's recycling allocator) and release inlined
// into the coroutines below and takes them for a mismatched pair: a false alarm.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace VantorServer {

MySqlSocketWatch::MySqlSocketWatch(boost::asio::any_io_executor executor, MySqlHandle& handle, Deadline deadline,
                                   bool socketMayChange)
    : executor_(std::move(executor)),
      handle_(handle),
      deadline_(deadline),
      socketMayChange_(socketMayChange),
      own_(std::in_place, executor_),
      socket_(&*own_) {}

MySqlSocketWatch::MySqlSocketWatch(boost::asio::any_io_executor executor, MySqlHandle& handle,
                                   boost::asio::posix::stream_descriptor* registered)
    : executor_(std::move(executor)),
      handle_(handle),
      deadline_(std::nullopt),
      socketMayChange_(false),
      socket_(registered) {}

boost::asio::posix::stream_descriptor* MySqlSocketWatch::WatchedSocket() {
  if (!socket_) return nullptr;
  if (socketMayChange_) ReleaseOwnSocket();
  if (!socket_->is_open() && !MySqlRegisteredSocket::AssignCopy(*socket_, handle_.Socket())) return nullptr;
  return socket_;
}

boost::asio::awaitable<int> MySqlSocketWatch::Wait(int status) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A socket that cannot be watched ends the call as timed out; the library fails it.
  boost::asio::posix::stream_descriptor* const socket = WatchedSocket();
  if (!socket) co_return MYSQL_WAIT_TIMEOUT;
  // The library asks for one direction at a time; a wait for both is served as a read.
  auto kind = boost::asio::posix::descriptor_base::wait_error;
  int ready = MYSQL_WAIT_EXCEPT;
  if (status & MYSQL_WAIT_READ) {
    kind = boost::asio::posix::descriptor_base::wait_read;
    ready = MYSQL_WAIT_READ;
  } else if (status & MYSQL_WAIT_WRITE) {
    kind = boost::asio::posix::descriptor_base::wait_write;
    ready = MYSQL_WAIT_WRITE;
  }

  const auto now = std::chrono::steady_clock::now();
  Deadline expiry = deadline_;
  if (status & MYSQL_WAIT_TIMEOUT) {
    const auto own = now + std::chrono::milliseconds(mysql_get_timeout_value_ms(handle_.Get()));
    if (!expiry || own < *expiry) expiry = own;
  }
  if (!expiry) {
    // Statements: no time limit, and the hot path, so no timer. An error of the wait
    // (the socket went bad) is found again by the library's own read or write.
    co_await socket->async_wait(kind, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ready;
  }
  if (*expiry <= now) co_return MYSQL_WAIT_TIMEOUT;
  if (!timer_) timer_.emplace(executor_);
  timer_->expires_at(*expiry);
  if (!(status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT))) {
    co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return MYSQL_WAIT_TIMEOUT;
  }
  const auto first = co_await (socket->async_wait(kind, boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                               timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return first.index() == 0 ? ready : MYSQL_WAIT_TIMEOUT;
}

void MySqlSocketWatch::ReleaseOwnSocket() {
  if (own_) own_->close();
}

}  // namespace VantorServer
