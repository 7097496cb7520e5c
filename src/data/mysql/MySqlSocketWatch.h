// Takes calls of the MySQL client library's non-blocking API (`*_start`, then `*_cont` until
// done) to their end, waiting for the connection's socket on the awaiting coroutine's executor.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "data/mysql/MySqlHandle.h"

namespace VantorServer {

class MySqlSocketWatch {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Watches through a descriptor of its own, a copy of the library's socket (see
  // MySqlRegisteredSocket), closed when the watch ends. `deadline` bounds every
  // wait (the connect time-out); `socketMayChange` for the connect, which may close its
  // socket and open another one (for the next address of a name).
  MySqlSocketWatch(boost::asio::any_io_executor executor, MySqlHandle& handle, Deadline deadline,
                   bool socketMayChange);
  // Waits on `registered`, the socket as the executor's reactor already knows it, which
  // outlives the watch (null when it could not be registered: every wait then ends as timed
  // out and the library fails the call). Statements: no deadline.
  MySqlSocketWatch(boost::asio::any_io_executor executor, MySqlHandle& handle,
                   boost::asio::posix::stream_descriptor* registered);
  ~MySqlSocketWatch() { ReleaseOwnSocket(); }
  MySqlSocketWatch(const MySqlSocketWatch&) = delete;
  MySqlSocketWatch& operator=(const MySqlSocketWatch&) = delete;

  // Takes a call whose `_start` answered `status` (what it waits for) to its end: waits for
  // that, hands the outcome to `resume` (the call's `_cont`) and so on until it answers 0.
  // One call at a time per connection.
  template <class Resume>
  boost::asio::awaitable<void> Finish(int status, Resume resume) {
    handle_.BeginCall();
    while (status != 0) status = resume(co_await Wait(status));
    handle_.EndCall();
  }

 private:
  // Answers what became ready, or MYSQL_WAIT_TIMEOUT.
  boost::asio::awaitable<int> Wait(int status);
  // The socket to wait on, assigned to the descriptor when it is not yet; null when it
  // cannot be watched.
  boost::asio::posix::stream_descriptor* WatchedSocket();
  void ReleaseOwnSocket();

  boost::asio::any_io_executor executor_;
  MySqlHandle& handle_;
  const Deadline deadline_;
  const bool socketMayChange_;
  std::optional<boost::asio::posix::stream_descriptor> own_;
  boost::asio::posix::stream_descriptor* const socket_;
  std::optional<boost::asio::steady_timer> timer_;
};

}  // namespace VantorServer
