#include "host/WorkerPool.h"

#include <sched.h>

#include <algorithm>
#include <exception>

#include "host/CrashHandler.h"

namespace VantorServer {

unsigned WorkerPool::UsableCores() {
  // The cores this process may run on, not all the machine's: an operator who gives the
  // database most cores of a shared machine (a CPU set, taskset) gets a pool that leaves
  // them alone, instead of threads that wake up only to wait for a core.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// One thread runs the context: the hint lets it skip waking others for its own work.
WorkerPool::Worker::Worker() : Context(1), Guard(Context.get_executor()) {}

WorkerPool::WorkerPool(unsigned threads) {
  if (threads == 0) threads = UsableCores();
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    auto worker = std::make_unique<Worker>();
    boost::asio::io_context& context = worker->Context;
    worker->Thread = std::thread([&context] {
      // Handlers catch what they expect; anything else escaping a handler is a fault that
      // ends the process, as a failure of a task that nobody awaits does.
      try {
        context.run();
      } catch (const std::exception& e) {
        CrashHandler::FailFast(e);
      } catch (...) {
        CrashHandler::FailFast(std::current_exception());
      }
    });
    workers_.push_back(std::move(worker));
  }
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Stop() {
  for (auto& worker : workers_) {
    worker->Guard.reset();
    worker->Context.stop();
  }
  for (auto& worker : workers_) {
    std::thread& thread = worker->Thread;
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // stopping from inside the pool: this thread returns from run() by itself
    } else {
      thread.join();
    }
  }
}

}  // namespace VantorServer
