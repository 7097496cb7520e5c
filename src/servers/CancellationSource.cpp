/*
 * Keeps callbacks in a map and a flag that turns true once. Both change under one mutex, so a
 * callback is either stored in time for Cancel to take it or run by Register itself, never lost
 * between the two.
 */
#include "servers/CancellationSource.h"

#include <utility>
#include <vector>

namespace VantorServer {

std::uint64_t CancellationSource::Register(Callback callback) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_.load(std::memory_order_relaxed)) {
      const std::uint64_t registration = next_++;
      callbacks_.emplace(registration, std::move(callback));
      return registration;
    }
  }
  callback();
  return 0;
}

void CancellationSource::Unregister(std::uint64_t registration) {
  // Register answers 0 for a callback it did not keep, and next_ starts at 1, so 0 matches no
  // entry.
  if (registration == 0) return;
  Callback removed;
  {
    std::lock_guard lock(mutex_);
    auto found = callbacks_.find(registration);
    if (found == callbacks_.end()) return;
    removed = std::move(found->second);
    callbacks_.erase(found);
  }
  // `removed` dies here, outside the lock: its captures may own objects whose destructors
  // come back to this source.
}

void CancellationSource::Cancel() {
  std::map<std::uint64_t, Callback> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.load(std::memory_order_relaxed)) return;
    cancelled_.store(true, std::memory_order_release);
    callbacks.swap(callbacks_);
  }
  // The map was emptied under the lock, so a callback that calls Unregister here finds nothing and
  // returns. Keys ascend, which gives registration order.
  for (auto& [registration, callback] : callbacks) callback();
}

std::size_t CancellationSource::RegistrationCount() const {
  std::lock_guard lock(mutex_);
  return callbacks_.size();
}

}  // namespace VantorServer
