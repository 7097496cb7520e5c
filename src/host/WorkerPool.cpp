#include "host/WorkerPool.h"

#include <sched.h>

#include <algorithm>
#include <exception>

#include "host/CrashHandler.h"

namespace VantorServer {

namespace {

thread_local WorkerPool* currentPool = nullptr;
thread_local boost::asio::io_context* currentContext = nullptr;

}  // namespace

WorkerPool* WorkerPool::CurrentPool() { return currentPool; }

boost::asio::io_context* WorkerPool::CurrentContext() { return currentContext; }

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
WorkerPool::Worker::Worker() : Context(1), Guard(std::in_place, Context.get_executor()) {}

WorkerPool::WorkerPool(unsigned threads) {
  if (threads == 0) threads = UsableCores();
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    auto worker = std::make_unique<Worker>();
    Worker& self = *worker;
    worker->Thread = std::thread([this, &self] {
      currentPool = this;
      currentContext = &self.Context;
      // Handlers catch what they expect; anything else escaping a handler is a fault that
      // ends the process, as a failure of a task that nobody awaits does.
      try {
        self.Context.run();
      } catch (const std::exception& e) {
        CrashHandler::FailFast(e);
      } catch (...) {
        CrashHandler::FailFast(std::current_exception());
      }
      // Notified under the lock: the waiter may destroy the worker as soon as it sees this.
      std::lock_guard lock(self.Mutex);
      self.Running = false;
      self.Ended.notify_all();
    });
    workers_.push_back(std::move(worker));
  }
}

WorkerPool::~WorkerPool() { Shutdown(std::chrono::milliseconds(0)); }

bool WorkerPool::InsidePool() const {
  const std::thread::id self = std::this_thread::get_id();
  return std::any_of(workers_.begin(), workers_.end(),
                     [self](const std::unique_ptr<Worker>& worker) { return worker->Thread.get_id() == self; });
}

void WorkerPool::OnShutdown(std::function<void()> callback) { shutdownBegins_.Register(std::move(callback)); }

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

void WorkerPool::Shutdown(std::chrono::milliseconds drain) {
  {
    std::lock_guard lock(shutdownMutex_);
    if (contextsShutDown_) return;
  }
  shutdownBegins_.Notify();

  const bool inside = InsidePool();
  // Without its guard a context's run() returns once nothing is pending or queued there.
  const auto deadline = std::chrono::steady_clock::now() + drain;
  for (auto& worker : workers_) worker->Guard.reset();
  if (!inside) {
    for (auto& worker : workers_) {
      std::unique_lock lock(worker->Mutex);
      worker->Ended.wait_until(lock, deadline, [&worker] { return !worker->Running; });
    }
  }
  Stop();
  if (inside) return;
  for (auto& worker : workers_) {
    std::unique_lock lock(worker->Mutex);
    worker->Ended.wait(lock, [&worker] { return !worker->Running; });
  }

  // Shutting a context down destroys its pending work; a handler destroyed there may hand
  // its coroutine frames to its own executor, which can be another context, one that was
  // shut down already: the second round destroys what was handed over so.
  for (int round = 0; round < 2; ++round) {
    for (auto& worker : workers_) worker->Context.shutdown();
  }
  std::lock_guard lock(shutdownMutex_);
  contextsShutDown_ = true;
}

}  // namespace VantorServer
