// The worker pool: one io_context per thread, one thread per core the process may use. All
// network I/O and the request and packet handlers run on it as coroutines, each connection's
// work on one context.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace VantorServer {

class WorkerPool {
 public:
  // Zero threads means one per core that the process may run on.
  explicit WorkerPool(unsigned threads = 0);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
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

  // Stops every context (handlers still queued are not run) and joins the threads.
  void Stop();

 private:
  // A thread with a context of its own: a completion resumes its coroutine on the thread
  // whose reactor saw it, with no hand-over to another thread (and no wake-up of one).
  struct Worker {
    Worker();
    boost::asio::io_context Context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> Guard;
    std::thread Thread;
  };

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace VantorServer
