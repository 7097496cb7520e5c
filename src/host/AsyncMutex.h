// A mutual-exclusion lock for coroutines: waiters suspend instead of blocking their thread
// and are admitted in the order they asked (first in, first out).
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace VantorServer {

class AsyncMutex {
 public:
  // Releases the lock when it goes out of scope (also when the coroutine unwinds).
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Unlock(); }
    void Unlock();

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // co_await mutex.Lock(): resumes on the awaiting coroutine's executor once the lock is
  // this caller's. The lock passes straight to the next waiter on release, so a late
  // comer cannot overtake the queue.
  boost::asio::awaitable<Guard> Lock();

  // Takes the lock when it is free and answers true; never waits. The caller then owes Unlock().
  bool TryLock();
  // Hands the lock to the first waiter, or frees it.
  void Unlock();

 private:
  // Our own type erasure of a waiting coroutine's handler: this Asio version's
  // any_completion_handler looks copyable to Asio's own templates and wraps itself without
  // end when they copy it.
  struct Resumable {
    virtual ~Resumable() = default;
    virtual void Invoke() = 0;
  };
  template <class Handler>
  struct ResumableHandler final : Resumable {
    explicit ResumableHandler(Handler handler) : Held(std::move(handler)) {}
    void Invoke() override { std::move(Held)(); }
    Handler Held;
  };
  struct Waiter {
    boost::asio::any_io_executor Executor;
    std::unique_ptr<Resumable> Handler;
  };

  static void Resume(Waiter waiter);

  std::mutex state_;  // guards the two members below only; never held across a suspension
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

}  // namespace VantorServer
