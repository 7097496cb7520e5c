#include "host/WorkerPool.h"

#include <algorithm>
#include <exception>

#include "host/CrashHandler.h"

namespace VantorServer {

WorkerPool::WorkerPool(unsigned threads) : guard_(context_.get_executor()) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      // Handlers catch what they expect; anything else escaping a handler is a fault that
      // ends the process, as a failure of a task that nobody awaits does.
      try {
        context_.run();
      } catch (const std::exception& e) {
        CrashHandler::FailFast(e);
      } catch (...) {
        CrashHandler::FailFast(std::current_exception());
      }
    });
  }
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Stop() {
  guard_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // stopping from inside the pool: this thread returns from run() by itself
    } else {
      thread.join();
    }
  }
  threads_.clear();
}

}  // namespace VantorServer
