#include "host/logging/ConsoleLogProcessor.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace VantorServer {
namespace {

using namespace std::chrono_literals;

// Keeps every text the writer was given, one entry a call.
class Capture {
 public:
  explicit Capture(std::chrono::milliseconds delay = 0ms) : delay_(delay) {}
  ConsoleLogProcessor::WriteFunction Writer() {
    return [this](std::string_view text) {
      if (delay_ > 0ms) std::this_thread::sleep_for(delay_);  // a slow terminal
      std::lock_guard lock(mutex_);
      writes_.emplace_back(text);
    };
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  std::string Text() {
    std::string all;
    for (const auto& text : Writes()) all += text;
    return all;
  }

 private:
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::vector<std::string> writes_;
};

// Lines "t:i" of kThreads threads: each line whole, each thread's lines in order, none lost.
void ExpectEveryLineWholeAndInOrder(const std::string& all, int threads, int lines) {
  std::vector<int> next(threads, 0);
  std::size_t start = 0;
  for (std::size_t end = all.find('\n'); end != std::string::npos; start = end + 1, end = all.find('\n', start)) {
    const std::string line = all.substr(start, end - start);
    const auto colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << "broken line: " << line;
    const int t = std::stoi(line.substr(0, colon));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    EXPECT_EQ(std::stoi(line.substr(colon + 1)), next[t]++) << line;
  }
  EXPECT_EQ(start, all.size()) << "text after the last line feed";
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], lines) << "thread " << t;
}

void WriteFromThreads(ConsoleLogProcessor& writer, int threads, int lines) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&writer, t, lines] {
      for (int i = 0; i < lines; ++i) writer.EnqueueLine(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& worker : workers) worker.join();
}

TEST(ConsoleLogProcessorTest, LinesOfManyThreadsArriveWholeInOrderAndGathered) {
  Capture capture;
  ConsoleLogProcessor writer(capture.Writer());
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  WriteFromThreads(writer, kThreads, kLines);
  writer.Dispose();
  ExpectEveryLineWholeAndInOrder(capture.Text(), kThreads, kLines);
  // The thread takes what has gathered, not one line a write.
  EXPECT_LT(capture.Writes().size(), static_cast<std::size_t>(kThreads * kLines / 4));
}

TEST(ConsoleLogProcessorTest, LineWrittenSoonWithoutMoreLinesAfterIt) {
  Capture capture;
  ConsoleLogProcessor writer(capture.Writer());
  for (const std::string line : {"first", "second"}) {
    writer.EnqueueLine(line);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (capture.Text().find(line + "\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(capture.Text().find(line + "\n"), std::string::npos) << line << " not written";
    std::this_thread::sleep_for(5ms);  // the thread has gone back to waiting
  }
}

TEST(ConsoleLogProcessorTest, DisposeWritesWhatIsPendingAndLaterLinesGoStraightOut) {
  Capture capture(5ms);
  ConsoleLogProcessor writer(capture.Writer());
  for (int i = 0; i < 100; ++i) writer.EnqueueLine("0:" + std::to_string(i));
  writer.Dispose();
  ExpectEveryLineWholeAndInOrder(capture.Text(), 1, 100);
  writer.EnqueueLine("late");
  EXPECT_EQ(capture.Writes().back(), "late\n");
  writer.Dispose();  // a second time does nothing
}

// Flush returns once what was queued before it has been written, while other threads go on
// queueing; a writer that never finishes holds it only for its time limit.
TEST(ConsoleLogProcessorTest, FlushWaitsForWhatWasQueuedBeforeIt) {
  Capture capture(1ms);
  ConsoleLogProcessor writer(capture.Writer());
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (int i = 0; !stop && i < 20'000; ++i) writer.EnqueueLine("1:" + std::to_string(i));
  });
  for (int round = 0; round < 50; ++round) {
    const std::string line = "0:" + std::to_string(round);
    writer.EnqueueLine(line);
    ASSERT_TRUE(writer.Flush(5s));
    EXPECT_NE(capture.Text().find(line + "\n"), std::string::npos) << line;
  }
  stop = true;
  other.join();
  writer.Dispose();
  EXPECT_TRUE(writer.Flush(5s));  // nothing can be pending after Dispose

  std::mutex stuck;
  std::unique_lock hold(stuck);
  ConsoleLogProcessor blocked([&](std::string_view) { std::lock_guard wait(stuck); });
  blocked.EnqueueLine("never written while held");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(blocked.Flush(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  ConsoleLogProcessor::FlushAll(10ms);  // the blocked one costs FlushAll its limit, no more
  hold.unlock();
  EXPECT_TRUE(blocked.Flush(5s));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;  // the sanitizer's allocator: mallinfo2 knows nothing of it
#else
constexpr bool kOwnAllocator = false;
#endif

std::size_t BytesInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(ConsoleLogProcessorTest, RoomOfABurstIsGivenBackOnceItIsWritten) {
  if (kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator is not glibc's";
  std::mutex stuck;
  std::unique_lock hold(stuck);
  ConsoleLogProcessor writer([&](std::string_view) { std::lock_guard wait(stuck); }, 100000);
  writer.EnqueueLine("first");  // the writer takes it and waits in the write
  ASSERT_FALSE(writer.Flush(20ms));
  const std::size_t before = BytesInUse();
  // Errors with stack traces while the console is slow: 16 MB gather in the pending text.
  const std::string entry(10000, 'e');
  for (int i = 0; i < 1600; ++i) writer.EnqueueLine(entry);
  hold.unlock();
  ASSERT_TRUE(writer.Flush(5s));
  writer.EnqueueLine("after the burst");  // and the text that was written trades places once more
  ASSERT_TRUE(writer.Flush(5s));
  EXPECT_LT(BytesInUse(), before + 4 * ConsoleLogProcessor::kKeptRoom);
}

TEST(ConsoleLogProcessorTest, UnusedWriterStartsNoThreadAndDisposesAtOnce) {
  Capture capture;
  {
    ConsoleLogProcessor writer(capture.Writer());
  }
  EXPECT_TRUE(capture.Writes().empty());
}

}  // namespace
}  // namespace VantorServer
