// Gives the memory that the allocator keeps after a burst back to the system, at a fixed
// interval, on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace VantorServer {

class HeapTrimmer {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{std::chrono::seconds(30)};

  // The first trim comes one interval after construction.
  explicit HeapTrimmer(std::chrono::milliseconds interval = kDefaultInterval);
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;
  // Stops the thread, also in the middle of an interval.
  ~HeapTrimmer();

  // Gives back, in every arena, the whole free pages; true when any page was given back.
  static bool TrimNow();
  // At start-up, before the threads: every block of kMappedBlockSize or more gets pages of
  // its own from the system for its whole life, also after such a block has been freed.
  static void ConfigureAllocator();
  static constexpr int kMappedBlockSize = 128 * 1024;

 private:
  void Run();

  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace VantorServer
