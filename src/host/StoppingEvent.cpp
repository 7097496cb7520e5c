#include "host/StoppingEvent.h"

#include <utility>

namespace VantorServer {

void StoppingEvent::Register(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!notified_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

void StoppingEvent::Notify() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (notified_) return;
    notified_ = true;
    callbacks.swap(callbacks_);
  }
  // Outside the lock: a callback may register another one, which then runs at once.
  for (auto& callback : callbacks) callback();
}

}  // namespace VantorServer
