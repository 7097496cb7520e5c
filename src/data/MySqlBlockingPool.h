// The threads on which blocking MySQL client calls run, so that they never hold up the
// network threads; a coroutine hands work over and resumes on its own executor afterwards.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace VantorServer {

class MySqlBlockingPool {
 public:
  static constexpr std::size_t kDefaultThreads = 32;

  // Sets the number of threads; only before the first use of the pool (later calls are
  // ignored). The bound also caps how many statements of the process run at once.
  static void Configure(std::size_t threads);

  static boost::asio::thread_pool& Pool();

  // Waits until every call handed over so far has finished; afterwards the pool runs
  // nothing more. For shutdown: after the network threads have stopped and before their
  // io_context is destroyed, so that no finished call posts its completion to a dead one.
  static void Join();

  // Runs `work` (a callable returning R, which must be default-constructible and movable)
  // on the pool and resumes the awaiting coroutine on its own executor with the result or
  // the exception that `work` threw.
  template <class R, class F>
  static boost::asio::awaitable<R> Run(F work) {
    auto initiation = [](auto handler, F work) {
      auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
      boost::asio::post(Pool(), [work = std::move(work), handler = std::move(handler),
                                 guard = std::move(guard)]() mutable {
        std::exception_ptr error;
        R result{};
        try {
          result = work();
        } catch (...) {
          error = std::current_exception();
        }
        auto executor = guard.get_executor();
        boost::asio::post(executor, [handler = std::move(handler), error, result = std::move(result),
                                     guard = std::move(guard)]() mutable {
          std::move(handler)(error, std::move(result));
        });
      });
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(std::exception_ptr, R)>(
        std::move(initiation), boost::asio::use_awaitable, std::move(work));
  }
};

}  // namespace VantorServer
