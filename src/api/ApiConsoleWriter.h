// The writer thread behind the API's console lines: a request appends its line to one shared
// text and returns; the thread writes what has gathered in one call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace VantorServer::Api {

class ApiConsoleWriter {
 public:
  using WriteFunction = std::function<void(std::string_view)>;
  // What may wait unwritten before a request waits for room: some thousands of lines.
  static constexpr std::size_t kDefaultMaxPending = 256 * 1024;
  // How long the thread lets lines gather after a write before it takes them.
  static constexpr std::chrono::microseconds kDefaultGatherTime{1000};

  // `write` receives whole lines, each closed by a line feed, several at a time; the default
  // writes to standard output and never fails (ConsoleLogProcessor::DescriptorWriter).
  explicit ApiConsoleWriter(WriteFunction write = {}, std::size_t maxPending = kDefaultMaxPending,
                            std::chrono::microseconds gatherTime = kDefaultGatherTime);
  ~ApiConsoleWriter();
  ApiConsoleWriter(const ApiConsoleWriter&) = delete;
  ApiConsoleWriter& operator=(const ApiConsoleWriter&) = delete;

  // Appends the line and a line feed. Only when the thread has fallen `maxPending` bytes behind
  // does the caller wait for room, so that lines are neither lost nor held without bound.
  void WriteLine(std::string_view line);

  // Writes out every pending line and stops the thread; later lines are written at once.
  void Dispose();

 private:
  void Run();

  WriteFunction write_;
  std::size_t maxPending_;
  std::chrono::microseconds gatherTime_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::condition_variable space_;
  std::string pending_;
  bool writerWaiting_ = false;  // the thread waits on `available_` and must be woken
  std::size_t spaceWaiters_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  bool disposed_ = false;
  std::thread thread_;
};

}  // namespace VantorServer::Api
