// The console log's writer: loggers queue finished lines and return, a background thread
// writes them out, so that a slow terminal or pipe never holds up the caller for long.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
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

  // `write` receives whole lines, several at a time; the default is DescriptorWriter of
  // standard output.
  explicit ConsoleLogProcessor(WriteFunction write = {}, std::size_t maxQueueLength = kDefaultMaxQueueLength);
  ~ConsoleLogProcessor();

  // Writes to a descriptor and never fails: a text that cannot be written is dropped, and
  // after EPIPE (the reader of a pipe has gone) or EBADF (the descriptor was closed) every
  // later text too, so that a dead console never ends the process (SIGPIPE is ignored from
  // the first step of start-up) nor holds up the other log providers.
  static WriteFunction DescriptorWriter(int fd);
  ConsoleLogProcessor(const ConsoleLogProcessor&) = delete;
  ConsoleLogProcessor& operator=(const ConsoleLogProcessor&) = delete;

  // Queues the text; only when the writer has fallen behind by the whole queue does the
  // caller wait for room, so that lines are neither lost nor held without bound.
  void Enqueue(std::string text);

  // Writes out every pending line and stops the thread; later lines are written at once.
  void Dispose();

 private:
  void Run();

  WriteFunction write_;
  std::size_t maxQueueLength_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::condition_variable space_;
  std::deque<std::string> queue_;
  bool started_ = false;
  bool stopping_ = false;
  bool disposed_ = false;
  std::thread thread_;
};

}  // namespace VantorServer
