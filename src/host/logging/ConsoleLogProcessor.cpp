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

ConsoleLogProcessor::ConsoleLogProcessor(WriteFunction write, std::size_t maxQueueLength,
                                         std::chrono::microseconds gatherTime)
    : write_(write ? std::move(write) : DescriptorWriter(STDOUT_FILENO)),
      maxQueueLength_(maxQueueLength == 0 ? 1 : maxQueueLength),
      gatherTime_(gatherTime) {}

ConsoleLogProcessor::~ConsoleLogProcessor() { Dispose(); }

void ConsoleLogProcessor::Enqueue(std::string_view text) { Append(text, {}); }

void ConsoleLogProcessor::EnqueueLine(std::string_view line) { Append(line, "\n"); }

void ConsoleLogProcessor::Append(std::string_view text, std::string_view suffix) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (disposed_) {
    // After shutdown nobody takes the text: write in the caller, under the lock so that
    // texts stay whole.
    if (suffix.empty()) {
      write_(text);
    } else {
      std::string whole;
      whole.reserve(text.size() + suffix.size());
      write_(whole.append(text).append(suffix));
    }
    return;
  }
  if (!started_) {
    // Started on first use, so that a provider that is replaced before logging anything
    // never costs a thread.
    started_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  // While stopping, the writer drains everything before it ends, so there is no need to wait.
  if (pendingCount_ >= maxQueueLength_ && !stopping_) {
    ++spaceWaiters_;
    space_.wait(lock, [this] { return pendingCount_ < maxQueueLength_ || stopping_; });
    --spaceWaiters_;
  }
  pending_.append(text).append(suffix);
  ++pendingCount_;
  // Only a thread that sleeps on `available_` needs the (costly) wake-up; one that is writing
  // or gathering comes back for the text by itself.
  const bool wake = writerWaiting_;
  writerWaiting_ = false;
  lock.unlock();
  if (wake) available_.notify_one();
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
  std::string writing;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (pendingCount_ == 0) {
      if (stopping_) {
        // Decided under the lock, so that no text can be queued after the last look.
        disposed_ = true;
        return;
      }
      writerWaiting_ = true;
      available_.wait(lock, [this] { return pendingCount_ > 0 || stopping_; });
      writerWaiting_ = false;
      continue;
    }
    writing.swap(pending_);  // `pending_` takes the emptied text back, with its room
    pendingCount_ = 0;
    const bool wakeWaiters = spaceWaiters_ > 0;
    const bool gather = !stopping_;
    lock.unlock();
    if (wakeWaiters) space_.notify_all();
    write_(writing);
    writing.clear();
    // A busy server prints thousands of lines a second: waking this thread for each would
    // cost the callers more than writing them. Letting them gather a moment makes one write
    // and no wake-up of many.
    if (gather) std::this_thread::sleep_for(gatherTime_);
    lock.lock();
  }
}

}  // namespace VantorServer
