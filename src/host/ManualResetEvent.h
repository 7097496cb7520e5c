// A flag that stays set until it is cleared: loggers set it after queueing an entry, the
// file writer looks at it between its sleeps and clears it when it finds nothing to write.
#pragma once

#include <atomic>

namespace VantorServer {

// The fences pair a producer's "queue, then Set" with the consumer's "Reset, then look at
// the queue": either the consumer's look finds the entry, or the Set lands after the Reset
// and the flag stays set. Set reads before it writes so that many loggers setting an
// already set flag do not fight over its cache line.
class ManualResetEvent {
 public:
  explicit ManualResetEvent(bool initiallySet) : set_(initiallySet) {}

  void Set() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!set_.load(std::memory_order_relaxed)) set_.store(true, std::memory_order_relaxed);
  }

  void Reset() {
    set_.store(false, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }

  bool IsSet() const { return set_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> set_;
};

}  // namespace VantorServer
