// The worker pool: one io_context per thread, one thread per core the process may use. All
// network I/O and the request and packet handlers run on it as coroutines, each connection's
// work on one context.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/StoppingEvent.h"

namespace VantorServer {

class WorkerPool {
 public:
  // Zero threads means one per core that the process may run on.
  explicit WorkerPool(unsigned threads = 0);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Shutdown without a drain period, then the contexts are destroyed.
  ~WorkerPool();

  // The cores in the process's CPU affinity mask (at least one).
  static unsigned UsableCores();

  std::size_t Size() const { return workers_.size(); }
  // The context of the first thread: for the process's own waits (signals).
  boost::asio::io_context& Context() { return workers_.front()->Context; }
  // The context of thread `index` modulo the pool's size.
  boost::asio::io_context& Context(std::size_t index) { return workers_[index % workers_.size()]->Context; }
  // The contexts in turn: where each new connection's work goes.
  boost::asio::io_context& NextContext() { return Context(next_.fetch_add(1, std::memory_order_relaxed)); }

  // On a thread of a pool: that pool, and the context that the thread runs (and only it runs);
  // elsewhere none. Lets a shared service keep state per worker, used without locks.
  static WorkerPool* CurrentPool();
  static boost::asio::io_context* CurrentContext();

  // Called once when Shutdown begins, on the thread that calls it, before the contexts are
  // let run out: the place to close what would otherwise wait for ever (a listening socket
  // that is to serve until the pool ends). After Shutdown has begun it runs at once.
  void OnShutdown(std::function<void()> callback);

  // Stops every context (handlers still queued are not run) and joins the threads.
  void Stop();

  // Ends the pool's work in phases, so that nothing outlives the context it points into: the
  // OnShutdown callbacks; the threads run on until their contexts have nothing left (what was
  // cancelled completes), for at most `drain`; every context is stopped and its thread
  // joined; then every context is shut down, which destroys the work that never completed
  // (an operation waiting for a server that does not answer, with its coroutine frames),
  // while all contexts still exist, since that work may hold objects of another context
  // (a socket accepted for another thread). The contexts themselves go with the pool. Later
  // calls do nothing; called from a thread of the pool it only stops (the destructor
  // finishes the rest).
  void Shutdown(std::chrono::milliseconds drain);

 private:
  // io_context keeps the shutdown of its services to its destructor; the pool needs it
  // earlier, for all contexts before any of them is destroyed.
  class ShutdownableContext : public boost::asio::io_context {
   public:
    explicit ShutdownableContext(int concurrencyHint) : boost::asio::io_context(concurrencyHint) {}
    using boost::asio::execution_context::shutdown;
  };

  // A thread with a context of its own: a completion resumes its coroutine on the thread
  // whose reactor saw it, with no hand-over to another thread (and no wake-up of one).
  struct Worker {
    Worker();
    ShutdownableContext Context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> Guard;
    std::thread Thread;
    // Whether the thread is still inside run(): a shutdown waits for it, also for a thread
    // detached by a Stop from inside the pool.
    std::mutex Mutex;
    std::condition_variable Ended;
    bool Running = true;
  };

  bool InsidePool() const;

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};

  StoppingEvent shutdownBegins_;
  std::mutex shutdownMutex_;
  bool contextsShutDown_ = false;
};

}  // namespace VantorServer
