// The worker pool: one io_context run by one thread per core, on which all network I/O and
// the request and packet handlers run as coroutines.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace VantorServer {

class WorkerPool {
 public:
  // Zero threads means one per core.
  explicit WorkerPool(unsigned threads = 0);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  boost::asio::io_context& Context() { return context_; }
  boost::asio::io_context::executor_type Executor() { return context_.get_executor(); }

  // Lets run() return once the queued work is done, then joins the threads.
  void Stop();

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace VantorServer
