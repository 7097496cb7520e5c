#include "host/logging/ConsoleLogProcessor.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace VantorServer {

ConsoleLogProcessor::WriteFunction ConsoleLogProcessor::DescriptorWriter(int fd) {
  return [fd, broken = false](std::string_view text) mutable {
    if (broken) return;
    while (!text.empty()) {
      const ssize_t written = ::write(fd, text.data(), text.size());
      if (written >= 0) {
        text.remove_prefix(static_cast<std::size_t>(written));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A descriptor inherited in non-blocking mode: wait as a blocking one would.
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      // The reader has gone for good or the descriptor is closed: nothing will ever arrive,
      // and a closed number may later name another file that must not receive log lines.
      if (errno == EPIPE || errno == EBADF) broken = true;
      return;  // any other failure costs this text only
    }
  };
}

ConsoleLogProcessor::ConsoleLogProcessor(WriteFunction write, std::size_t maxQueueLength)
    : write_(write ? std::move(write) : DescriptorWriter(STDOUT_FILENO)),
      maxQueueLength_(maxQueueLength == 0 ? 1 : maxQueueLength) {}

ConsoleLogProcessor::~ConsoleLogProcessor() { Dispose(); }

void ConsoleLogProcessor::Enqueue(std::string text) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (disposed_) {
    // After shutdown nobody drains the queue: write in the caller, one line at a time.
    write_(text);
    return;
  }
  if (!started_) {
    // Started on first use, so that a provider that is replaced before logging anything
    // never costs a thread.
    started_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  // While stopping, the writer drains everything before it ends, so there is no need to wait.
  space_.wait(lock, [this] { return queue_.size() < maxQueueLength_ || stopping_; });
  queue_.push_back(std::move(text));
  if (queue_.size() == 1) available_.notify_one();
}

void ConsoleLogProcessor::Dispose() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    if (!started_) {
      disposed_ = true;
      return;
    }
    thread = std::move(thread_);
  }
  available_.notify_all();
  space_.notify_all();
  thread.join();
}

void ConsoleLogProcessor::Run() {
  std::deque<std::string> batch;
  std::string text;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      available_.wait(lock, [this] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) {
        // Decided under the lock, so that no line can be queued after the last look.
        disposed_ = true;
        return;
      }
      batch.swap(queue_);
    }
    space_.notify_all();
    text.clear();
    for (const std::string& line : batch) text += line;
    batch.clear();
    write_(text);
  }
}

}  // namespace VantorServer
