#include "http/ConnectionDeadline.h"

namespace VantorServer::Http {

struct ConnectionDeadline::State {
  explicit State(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}

  boost::asio::steady_timer timer;
  std::function<void()> onExpired;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armedFor = Clock::time_point::max();
  std::uint64_t generation = 0;  // of the wait that counts; older ones were replaced
  bool waiting = false;
  bool expired = false;
};

ConnectionDeadline::ConnectionDeadline(boost::asio::any_io_executor executor, std::function<void()> onExpired)
    : state_(std::make_shared<State>(std::move(executor))) {
  state_->onExpired = std::move(onExpired);
}

ConnectionDeadline::~ConnectionDeadline() {
  state_->onExpired = nullptr;
  state_->deadline = Clock::time_point::max();
  state_->timer.cancel();
}

void ConnectionDeadline::Arm(const std::shared_ptr<State>& state) {
  const std::uint64_t generation = ++state->generation;
  state->waiting = true;
  state->armedFor = state->deadline;
  state->timer.expires_at(state->deadline);
  state->timer.async_wait([state, generation](const boost::system::error_code&) {
    if (generation != state->generation) return;  // replaced by an earlier deadline
    state->waiting = false;
    if (state->deadline == Clock::time_point::max()) return;
    if (Clock::now() >= state->deadline) {
      state->expired = true;
      if (state->onExpired) state->onExpired();
    } else {
      Arm(state);
    }
  });
}

void ConnectionDeadline::ExpireAt(Clock::time_point deadline) {
  state_->deadline = deadline;
  state_->expired = false;
  // A wait that ends later than the new deadline is replaced; one that ends sooner finds
  // the new deadline when it ends and waits on.
  if (!state_->waiting || deadline < state_->armedFor) Arm(state_);
}

void ConnectionDeadline::Clear() {
  state_->deadline = Clock::time_point::max();
  state_->expired = false;
}

bool ConnectionDeadline::Expired() const { return state_->expired; }

}  // namespace VantorServer::Http
