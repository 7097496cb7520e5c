#include "host/logging/ConsoleLogProcessor.h"

#include <cstdio>

namespace VantorServer {
namespace {

void WriteToStandardOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

ConsoleLogProcessor::ConsoleLogProcessor(WriteFunction write, std::size_t maxQueueLength)
    : write_(write ? std::move(write) : WriteFunction(&WriteToStandardOutput)),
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
