#include "api/ApiConsoleWriter.h"

#include <unistd.h>

#include "host/logging/ConsoleLogProcessor.h"

namespace VantorServer::Api {

ApiConsoleWriter::ApiConsoleWriter(WriteFunction write, std::size_t maxPending,
                                   std::chrono::microseconds gatherTime)
    : write_(write ? std::move(write) : ConsoleLogProcessor::DescriptorWriter(STDOUT_FILENO)),
      maxPending_(maxPending == 0 ? 1 : maxPending),
      gatherTime_(gatherTime) {}

ApiConsoleWriter::~ApiConsoleWriter() { Dispose(); }

void ApiConsoleWriter::WriteLine(std::string_view line) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (disposed_) {
    // After shutdown nobody takes the text: write in the caller, under the lock so that
    // lines stay whole.
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    write_(whole);
    return;
  }
  if (!started_) {
    // Started on first use, so that a server that prints nothing never costs a thread.
    started_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  if (pending_.size() >= maxPending_ && !stopping_) {
    ++spaceWaiters_;
    space_.wait(lock, [this] { return pending_.size() < maxPending_ || stopping_; });
    --spaceWaiters_;
  }
  pending_.append(line).push_back('\n');
  // Only a thread that sleeps on `available_` needs the (costly) wake-up; one that is writing
  // or gathering comes back for the text by itself.
  const bool wake = writerWaiting_;
  writerWaiting_ = false;
  lock.unlock();
  if (wake) available_.notify_one();
}

void ApiConsoleWriter::Dispose() {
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

void ApiConsoleWriter::Run() {
  std::string writing;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (pending_.empty()) {
      if (stopping_) {
        // Decided under the lock, so that no line can be appended after the last look.
        disposed_ = true;
        return;
      }
      writerWaiting_ = true;
      available_.wait(lock, [this] { return !pending_.empty() || stopping_; });
      writerWaiting_ = false;
      continue;
    }
    writing.swap(pending_);  // `pending_` takes the emptied text back, with its room
    const bool wakeWaiters = spaceWaiters_ > 0;
    const bool gather = !stopping_;
    lock.unlock();
    if (wakeWaiters) space_.notify_all();
    write_(writing);
    writing.clear();
    // A busy server prints thousands of lines a second: waking this thread for each would
    // cost the requests more than writing them. Letting them gather a moment makes one write
    // and no wake-up of many.
    if (gather) std::this_thread::sleep_for(gatherTime_);
    lock.lock();
  }
}

}  // namespace VantorServer::Api
