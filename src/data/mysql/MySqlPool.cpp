#include "data/mysql/MySqlPool.h"

#include <chrono>
#include <exception>
#include <optional>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "data/mysql/MySqlException.h"

namespace VantorServer {

MySqlPool::Lease::~Lease() {
  if (pool_ && connection_) pool_->Release(std::move(connection_));
}

std::shared_ptr<MySqlPool> MySqlPool::ForConnectionString(const std::string& text) {
  // Pools are never removed: the program names a handful of connection strings.
  static std::mutex registryMutex;
  static std::unordered_map<std::string, std::shared_ptr<MySqlPool>> registry;
  std::lock_guard lock(registryMutex);
  if (auto found = registry.find(text); found != registry.end()) return found->second;
  auto pool = std::make_shared<MySqlPool>(MySqlConnectionString::Parse(text));
  registry.emplace(text, pool);
  return pool;
}

MySqlPool::MySqlPool(MySqlConnectionString settings) : settings_(std::move(settings)) {}

boost::asio::awaitable<MySqlPool::Lease> MySqlPool::Acquire() {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  const boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
  std::unique_lock lock(mutex_);
  if (!warmed_ && settings_.Pooling) {
    warmed_ = true;
    // Open the minimum at first use; a failure here is this statement's failure.
    while (open_ < settings_.MinimumPoolSize) {
      ++open_;
      lock.unlock();
      std::unique_ptr<MySqlPhysicalConnection> connection;
      std::exception_ptr failure;
      try {
        connection = co_await MySqlPhysicalConnection::Open(settings_);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure) {
        --open_;
        warmed_ = false;
        WakeOne();
        std::rethrow_exception(failure);
      }
      idle_.push_back(std::move(connection));
      WakeOne();
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings_.ConnectionTimeoutSeconds);
  for (;;) {
    // One already watched on this executor first (the most recently returned: the one most
    // likely still alive and warm), else one watched nowhere: neither needs a registration
    // with another thread's reactor taken back. With none of those the pool grows while it
    // may, so that each thread comes to have its own; at the limit, one last used on
    // another thread.
    std::optional<std::size_t> chosen;
    for (std::size_t at = idle_.size(); at-- > 0;) {
      const auto watch = idle_[at]->WatchedFrom(context);
      if (watch == MySqlPhysicalConnection::Watch::Here) {
        chosen = at;
        break;
      }
      if (watch == MySqlPhysicalConnection::Watch::Nowhere && !chosen) chosen = at;
    }
    if (!chosen && !idle_.empty() && open_ >= settings_.MaximumPoolSize) chosen = idle_.size() - 1;
    if (chosen) {
      std::unique_ptr<MySqlPhysicalConnection> connection = std::move(idle_[*chosen]);
      idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(*chosen));
      lock.unlock();
      if (connection->LooksAlive()) co_return Lease(this, std::move(connection));
      connection.reset();  // closed by the server while idle (a restart, an idle time-out)
      lock.lock();
      --open_;
      WakeOne();
      continue;
    }
    if (open_ < settings_.MaximumPoolSize) break;
    if (settings_.ConnectionTimeoutSeconds != 0 && std::chrono::steady_clock::now() >= deadline) {
      throw MySqlException("Connect Timeout expired. All " + std::to_string(settings_.MaximumPoolSize) +
                           " pooled connections are in use.");
    }
    {
      boost::asio::steady_timer timer(executor);
      timer.expires_at(settings_.ConnectionTimeoutSeconds == 0 ? boost::asio::steady_timer::time_point::max()
                                                               : deadline);
      const auto waiter = waiters_.insert(waiters_.end(), Waiter{&timer});
      lock.unlock();
      // Leaves the list before the timer dies, also when the coroutine is destroyed while
      // it waits.
      struct Leave {
        MySqlPool& Pool;
        std::list<Waiter>::iterator Entry;
        ~Leave() {
          std::lock_guard guard(Pool.mutex_);
          Pool.waiters_.erase(Entry);
        }
      } leave{*this, waiter};
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // Woken: a connection came back or a place came free; it may have been taken meanwhile,
    // then this waiter waits again.
    lock.lock();
  }

  ++open_;
  lock.unlock();
  std::exception_ptr failure;
  try {
    std::unique_ptr<MySqlPhysicalConnection> connection = co_await MySqlPhysicalConnection::Open(settings_);
    co_return Lease(this, std::move(connection));
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  --open_;
  WakeOne();
  std::rethrow_exception(failure);
}

void MySqlPool::WakeOne() {
  for (Waiter& waiter : waiters_) {
    if (waiter.Woken) continue;
    waiter.Woken = true;
    waiter.Timer->cancel();
    return;
  }
}

void MySqlPool::Release(std::unique_ptr<MySqlPhysicalConnection> connection) {
  std::unique_lock lock(mutex_);
  if (settings_.Pooling && connection->Usable()) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
    lock.unlock();
    connection.reset();  // closes it, outside the lock
    lock.lock();
  }
  WakeOne();
}

std::size_t MySqlPool::IdleCount() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t MySqlPool::OpenCount() {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace VantorServer
