#include "host/HeapTrimmer.h"

#include <malloc.h>
#include <pthread.h>

namespace VantorServer {

// Why the server trims at all: glibc gives each worker thread an arena of its own, and an
// arena hands memory back to the system only from its top. A MariaDB outage makes every
// request fail with a logged error and stack trace and closes and reopens the pooled
// connections, so the arenas grow for the length of the fault, and what outlives the fault
// keeps the top where it was. Measured in a soak with every client gone: malloc_trim gave
// back 5 MB of the 7 MB that the faults had added. A trim holds each arena's lock while it
// walks that arena, which once per interval costs the workers nothing worth counting.
HeapTrimmer::HeapTrimmer(std::chrono::milliseconds interval) : interval_(interval), thread_([this] { Run(); }) {
  pthread_setname_np(thread_.native_handle(), "Heap trimmer");
}

HeapTrimmer::~HeapTrimmer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
}

bool HeapTrimmer::TrimNow() { return malloc_trim(0) != 0; }

// glibc raises its threshold for mapping a block to the size of each mapped block that is
// freed. The first MariaDB connections that a fault closes raise it above the client
// library's 256 KB stack of a non-blocking connection, and from then on the stacks of the
// reopened connections are carved out of the arenas, from space that the fault's requests
// had written: a stack uses a few kilobytes, but such a block is resident as a whole, and a
// trim cannot give back what is in use. Mapped, only the pages the stack touches are
// resident. The fixed threshold costs an mmap and a munmap per large block, which here are
// the connection stacks (one per connection opened) and the rare large request.
void HeapTrimmer::ConfigureAllocator() { mallopt(M_MMAP_THRESHOLD, kMappedBlockSize); }

void HeapTrimmer::Run() {
  std::unique_lock lock(mutex_);
  // The flag is read under the lock before every wait, so a stop that comes before the wait
  // begins is seen, not lost.
  while (!stop_.wait_for(lock, interval_, [this] { return stopping_; })) {
    lock.unlock();
    TrimNow();
    lock.lock();
  }
}

}  // namespace VantorServer
