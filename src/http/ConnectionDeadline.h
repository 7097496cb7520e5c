// One deadline per connection, kept on a single timer: moving the deadline later costs no
// timer operation, and when the time is up the owner's callback ends whatever is pending
// (usually by closing the socket). Used on the connection's executor only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace VantorServer::Http {

class ConnectionDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionDeadline(boost::asio::any_io_executor executor, std::function<void()> onExpired);
  // The callback is never called after this.
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  void ExpireAt(Clock::time_point deadline);
  void ExpireAfter(Clock::duration duration) { ExpireAt(Clock::now() + duration); }
  // No deadline until the next ExpireAt.
  void Clear();
  // Whether the callback was called for the deadline now set.
  bool Expired() const;

 private:
  struct State;
  static void Arm(const std::shared_ptr<State>& state);

  // Shared with the pending wait, which may complete after this object is gone.
  std::shared_ptr<State> state_;
};

}  // namespace VantorServer::Http
