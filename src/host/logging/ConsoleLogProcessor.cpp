#include "host/logging/ConsoleLogProcessor.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace VantorServer {
namespace {

// Every processor alive, for FlushAll. A processor leaves it before it stops its thread, so
// FlushAll never waits on one that is being destroyed.
struct Registry {
  std::mutex Lock;
  std::vector<ConsoleLogProcessor*> Processors;
};

Registry& Processors() {
  static Registry* registry = new Registry();  // never destroyed: a crash may come at exit
  return *registry;
}

}  // namespace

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
      gatherTime_(gatherTime) {
  Registry& registry = Processors();
  std::lock_guard lock(registry.Lock);
  registry.Processors.push_back(this);
}

ConsoleLogProcessor::~ConsoleLogProcessor() {
  {
    Registry& registry = Processors();
    std::lock_guard lock(registry.Lock);
    std::erase(registry.Processors, this);
  }
  Dispose();
}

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
  ++queuedCount_;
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

bool ConsoleLogProcessor::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The writer itself (a failure inside a write) would wait for its own work.
  if (!started_ || thread_.get_id() == std::this_thread::get_id()) return pendingCount_ == 0;
  const std::uint64_t target = queuedCount_;
  ++flushWaiters_;
  // The writer marks each batch written under the lock and wakes waiters then; a batch
  // written before this wait began is seen in the counter, so no wake-up can be missed.
  const bool done = written_.wait_for(lock, timeout, [&] { return writtenCount_ >= target || disposed_; });
  --flushWaiters_;
  return done;
}

void ConsoleLogProcessor::FlushAll(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Registry& registry = Processors();
  std::lock_guard lock(registry.Lock);
  for (ConsoleLogProcessor* processor : registry.Processors) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    processor->Flush(std::max(left, std::chrono::milliseconds(0)));
  }
}

void ConsoleLogProcessor::Run() {
  std::string writing;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (pendingCount_ == 0) {
      if (stopping_) {
        // Decided under the lock, so that no text can be queued after the last look.
        disposed_ = true;
        if (flushWaiters_ > 0) written_.notify_all();
        return;
      }
      writerWaiting_ = true;
      available_.wait(lock, [this] { return pendingCount_ > 0 || stopping_; });
      writerWaiting_ = false;
      continue;
    }
    writing.swap(pending_);  // `pending_` takes the emptied text back, with its room
    const std::uint64_t taken = pendingCount_;
    pendingCount_ = 0;
    const bool wakeWaiters = spaceWaiters_ > 0;
    const bool gather = !stopping_;
    lock.unlock();
    if (wakeWaiters) space_.notify_all();
    write_(writing);
    writing.clear();
    // The two texts trade places on every write, so each would keep for good the room of the
    // largest batch ever gathered: a database outage, when every failed request logs an error
    // with its stack trace, left megabytes of it.
    if (writing.capacity() > kKeptRoom) std::string().swap(writing);
    lock.lock();
    writtenCount_ += taken;
    if (flushWaiters_ > 0) written_.notify_all();
    // A busy server prints thousands of lines a second: waking this thread for each would
    // cost the callers more than writing them. Letting them gather a moment makes one write
    // and no wake-up of many.
    if (gather && flushWaiters_ == 0) {
      lock.unlock();
      std::this_thread::sleep_for(gatherTime_);
      lock.lock();
    }
  }
}

}  // namespace VantorServer
