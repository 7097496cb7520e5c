#include "host/AsyncMutex.h"

#include <utility>

namespace VantorServer {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Unlock();
    mutex_ = other.mutex_;
    other.mutex_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::Unlock() {
  if (mutex_) {
    AsyncMutex* mutex = mutex_;
    mutex_ = nullptr;
    mutex->Unlock();
  }
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::Lock() {
  if (TryLock()) co_return Guard(this);
  auto initiation = [this](auto handler) {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
    auto resumable = std::make_unique<ResumableHandler<decltype(handler)>>(std::move(handler));
    std::unique_lock lock(state_);
    if (!locked_) {
      // Freed between TryLock and here: take it, and complete through the executor as
      // every waiter does.
      locked_ = true;
      lock.unlock();
      Resume(Waiter{std::move(executor), std::move(resumable)});
      return;
    }
    waiters_.push_back(Waiter{std::move(executor), std::move(resumable)});
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                                     boost::asio::use_awaitable);
  co_return Guard(this);
}

bool AsyncMutex::TryLock() {
  std::lock_guard lock(state_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::Unlock() {
  Waiter next;
  {
    std::lock_guard lock(state_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The lock stays taken and now belongs to `next`.
  Resume(std::move(next));
}

void AsyncMutex::Resume(Waiter waiter) {
  // On the waiter's own executor, never inside the releasing coroutine.
  boost::asio::any_io_executor executor = waiter.Executor;
  boost::asio::post(executor, [handler = std::move(waiter.Handler)]() { handler->Invoke(); });
}

}  // namespace VantorServer
