// A one-way cancellation signal with registered callbacks: a listener tells its connections
// to end, and a connection tells its listener that it has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace VantorServer {

class CancellationSource {
 public:
  using Callback = std::function<void()>;

  CancellationSource() = default;
  CancellationSource(const CancellationSource&) = delete;
  CancellationSource& operator=(const CancellationSource&) = delete;

  bool IsCancellationRequested() const { return cancelled_.load(std::memory_order_acquire); }

  // Keeps the callback until Cancel or Unregister. On a source that is already cancelled the
  // callback runs at once, on the caller's thread, and the answer is 0.
  std::uint64_t Register(Callback callback);
  // After this returns the callback is no longer held; a Cancel on another thread that took
  // it already may still be running it, so callbacks hold only weak references.
  void Unregister(std::uint64_t registration);

  // Runs every registered callback once, outside the lock, so that a callback may register,
  // unregister or cancel other sources. Later calls do nothing.
  void Cancel();

  std::size_t RegistrationCount() const;

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Callback> callbacks_;
};

}  // namespace VantorServer
