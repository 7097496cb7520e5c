// A console writer: callers append finished lines to one shared text and return, a background
// thread writes out what has gathered, so that a slow terminal or pipe never holds up the
// caller for long. The console log and the API's console lines each have one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace VantorServer {

class ConsoleLogProcessor {
 public:
  using WriteFunction = std::function<void(std::string_view)>;
  static constexpr std::size_t kDefaultMaxQueueLength = 2500;
  // How long the thread lets texts gather after a write before it takes them.
  static constexpr std::chrono::microseconds kDefaultGatherTime{1000};
  // The room the two texts (the one being filled, the one being written) keep between writes;
  // what a burst needed beyond it is given back once it is written.
  static constexpr std::size_t kKeptRoom = 64 * 1024;

  // `write` receives whole texts, several at a time; the default is DescriptorWriter of
  // standard output.
  explicit ConsoleLogProcessor(WriteFunction write = {}, std::size_t maxQueueLength = kDefaultMaxQueueLength,
                               std::chrono::microseconds gatherTime = kDefaultGatherTime);
  ~ConsoleLogProcessor();

  // Writes to a descriptor and never fails: a text that cannot be written is dropped, and
  // after EPIPE (the reader of a pipe has gone) or EBADF (the descriptor was closed) every
  // later text too, so that a dead console never ends the process (SIGPIPE is ignored from
  // the first step of start-up) nor holds up the other log providers.
  static WriteFunction DescriptorWriter(int fd);
  ConsoleLogProcessor(const ConsoleLogProcessor&) = delete;
  ConsoleLogProcessor& operator=(const ConsoleLogProcessor&) = delete;

  // Queues the text; only when the writer has fallen behind by the whole queue (that many
  // texts) does the caller wait for room, so that lines are neither lost nor held without bound.
  void Enqueue(std::string_view text);
  // Enqueue of `line` and a line feed, without joining them first.
  void EnqueueLine(std::string_view line);

  // Writes out every pending line and stops the thread; later lines are written at once.
  void Dispose();

  // Waits until every text queued before the call has been written, or until `timeout` has
  // passed (a console that stopped taking text must not hold up the caller for ever). True
  // when everything was written.
  bool Flush(std::chrono::milliseconds timeout);
  // Flush of every processor of the process, one after another, within `timeout` in all: the
  // crash report goes to standard output itself, and must come after the lines that were
  // logged before the failure.
  static void FlushAll(std::chrono::milliseconds timeout);

 private:
  void Append(std::string_view text, std::string_view suffix);
  void Run();

  WriteFunction write_;
  std::size_t maxQueueLength_;
  std::chrono::microseconds gatherTime_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::condition_variable space_;
  std::string pending_;            // the queued texts, joined
  std::size_t pendingCount_ = 0;   // how many texts `pending_` holds
  std::uint64_t queuedCount_ = 0;  // texts queued since the start, written or not
  std::uint64_t writtenCount_ = 0; // texts the writer has handed to `write_`
  std::condition_variable written_;
  std::size_t flushWaiters_ = 0;
  bool writerWaiting_ = false;     // the thread waits on `available_` and must be woken
  std::size_t spaceWaiters_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  bool disposed_ = false;
  std::thread thread_;
};

}  // namespace VantorServer
