#include "host/HeapTrimmer.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace VantorServer {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator, not glibc's arenas
#else
constexpr bool kOwnAllocator = false;
#endif

std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// What a burst leaves behind: on a thread of its own (so in an arena of its own, as on a
// worker), many small blocks written and freed, with every 32nd and the last one kept, so
// that the arena's top stays where it was and the freed space between cannot go back.
class FragmentedArena {
 public:
  static constexpr std::size_t kBlock = 4000;
  static constexpr std::size_t kBlocks = 12000;  // about 48 MB

  FragmentedArena() {
    std::thread([this] {
      std::vector<void*> blocks(kBlocks);
      for (void*& block : blocks) {
        block = std::malloc(kBlock);
        std::memset(block, 0x5a, kBlock);
      }
      for (std::size_t i = 0; i < kBlocks; ++i) {
        if (i % 32 == 0 || i == kBlocks - 1) {
          kept_.push_back(blocks[i]);
        } else {
          std::free(blocks[i]);
        }
      }
    }).join();
  }
  ~FragmentedArena() {
    for (void* block : kept_) std::free(block);
  }
  static constexpr std::size_t FreedBytes() { return kBlock * (kBlocks - kBlocks / 32 - 1); }

 private:
  std::vector<void*> kept_;
};

TEST(HeapTrimmerTest, FreedSpaceThatTheArenaKeepsGoesBackWithinAnInterval) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps no glibc arenas";
  const std::size_t before = ResidentBytes();
  FragmentedArena arena;
  const std::size_t kept = ResidentBytes() - before;
  // The fault the trimmer is for: freeing alone gives back (nearly) nothing.
  ASSERT_GT(kept, FragmentedArena::FreedBytes() / 2);

  HeapTrimmer trimmer(std::chrono::milliseconds(20));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ResidentBytes() > before + kept / 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(ResidentBytes(), before + kept / 4);
}

// The size of the client library's stack for a non-blocking MariaDB connection, with the
// block's header.
constexpr std::size_t kConnectionStack = 256 * 1024 + 4096;

TEST(HeapTrimmerTest, LargeBlocksAreStillMappedAfterOneHasBeenFreed) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps no glibc arenas";
  HeapTrimmer::ConfigureAllocator();
  void* first = std::malloc(kConnectionStack);
  ASSERT_NE(first, nullptr);
  std::memset(first, 1, kConnectionStack);
  std::free(first);  // a closed connection

  const std::size_t mapped = mallinfo2().hblks;
  void* second = std::malloc(kConnectionStack);  // the connection opened again
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(mallinfo2().hblks, mapped + 1);
  std::free(second);
}

TEST(HeapTrimmerTest, StopsAtOnceInTheMiddleOfAnIntervalAndRightAfterItStarted) {
  for (const auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(20)}) {
    SCOPED_TRACE(delay.count());
    const auto start = std::chrono::steady_clock::now();
    {
      HeapTrimmer trimmer(std::chrono::hours(1));
      std::this_thread::sleep_for(delay);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

}  // namespace
}  // namespace VantorServer
