#include "data/mysql/MySqlPool.h"

#include <exception>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "data/mysql/MySqlException.h"

namespace VantorServer {

// Our own type erasure of a waiting coroutine's handler: this Asio version's
// any_completion_handler wraps itself without end when Asio's templates copy it.
struct MySqlPool::Resumable {
  virtual ~Resumable() = default;
  virtual void Invoke(Lease lease) = 0;
};

namespace {

template <class Handler, class Base>
struct ResumableHandler final : Base {
  explicit ResumableHandler(Handler handler) : Held(std::move(handler)) {}
  void Invoke(MySqlPool::Lease lease) override { std::move(Held)(std::move(lease)); }
  Handler Held;
};

}  // namespace

// A statement waiting in Acquire. Whoever takes it off the list under the pool's mutex, a
// hand-over or its time-out, completes the wait: exactly one of them, exactly once.
struct MySqlPool::Waiter {
  explicit Waiter(const boost::asio::any_io_executor& executor) : Executor(executor), Deadline(executor) {}
  boost::asio::any_io_executor Executor;
  std::unique_ptr<Resumable> Handler;
  // Touched only on Executor: its wait starts before the waiter is listed, and a hand-over
  // cancels it from the completion that it posts there, never from the releasing thread.
  boost::asio::steady_timer Deadline;
  std::list<std::shared_ptr<Waiter>>::iterator Entry;
  bool Listed = false;
};

// The end of one wait's deadline, on the waiter's executor: completes the wait as timed out
// unless a hand-over took it first. Destroyed unrun (its context shut down while the
// statement waited), it takes the waiter off the list, so that no hand-over is posted to a
// context that is gone.
class MySqlPool::DeadlineHandler {
 public:
  DeadlineHandler(MySqlPool* pool, std::shared_ptr<Waiter> waiter) : pool_(pool), waiter_(std::move(waiter)) {}
  DeadlineHandler(DeadlineHandler&&) noexcept = default;
  DeadlineHandler& operator=(DeadlineHandler&&) = delete;
  ~DeadlineHandler() {
    if (waiter_) pool_->Withdraw(*waiter_);  // the coroutine frame dies with the handler
  }

  void operator()(const boost::system::error_code&) {
    const std::shared_ptr<Waiter> waiter = std::move(waiter_);
    if (std::unique_ptr<Resumable> handler = pool_->Withdraw(*waiter)) handler->Invoke(Lease());
  }

 private:
  MySqlPool* pool_;
  std::shared_ptr<Waiter> waiter_;
};

MySqlPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), connection_(std::move(other.connection_)) {}

MySqlPool::Lease::~Lease() {
  if (pool_) pool_->Release(std::move(connection_));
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
  if (TakeWarmUp()) co_await WarmUp();
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  const boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
  std::optional<Clock::time_point> deadline;
  if (settings_.ConnectionTimeoutSeconds != 0) {
    deadline = Clock::now() + std::chrono::seconds(settings_.ConnectionTimeoutSeconds);
  }
  for (;;) {
    std::optional<Lease> claim = TryClaim(context);
    if (!claim) claim.emplace(co_await WaitForClaim(context, deadline));
    if (!claim->pool_) {
      throw MySqlException("Connect Timeout expired. All " + std::to_string(settings_.MaximumPoolSize) +
                           " pooled connections are in use.");
    }
    if (!claim->connection_) {
      // A place of our own: a failure to connect gives it back with the lease.
      claim->connection_ = co_await MySqlPhysicalConnection::Open(settings_);
      co_return std::move(*claim);
    }
    if (claim->connection_->LooksAlive()) co_return std::move(*claim);
    // Closed by the server while idle (a restart, an idle time-out): closed here, its place
    // given on, and the pool looked at again.
    claim->connection_.reset();
  }
}

bool MySqlPool::TakeWarmUp() {
  std::lock_guard lock(mutex_);
  if (warmed_ || !settings_.Pooling) return false;
  warmed_ = true;
  return true;
}

boost::asio::awaitable<void> MySqlPool::WarmUp() {
  // A failure here is this statement's failure; the next statement tries again.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (open_ >= settings_.MinimumPoolSize) break;
      ++open_;
    }
    Lease place(this, nullptr);  // goes to a waiter or the idle list at the end of the turn
    try {
      place.connection_ = co_await MySqlPhysicalConnection::Open(settings_);
    } catch (...) {
      std::lock_guard lock(mutex_);
      warmed_ = false;
      throw;
    }
  }
}

std::optional<MySqlPool::Lease> MySqlPool::TryClaim(const boost::asio::execution_context& context) {
  std::lock_guard lock(mutex_);
  return TryClaimLocked(context);
}

std::optional<MySqlPool::Lease> MySqlPool::TryClaimLocked(const boost::asio::execution_context& context) {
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
    return Lease(this, std::move(connection));
  }
  if (open_ < settings_.MaximumPoolSize) {
    ++open_;
    return Lease(this, nullptr);
  }
  return std::nullopt;
}

boost::asio::awaitable<MySqlPool::Lease> MySqlPool::WaitForClaim(const boost::asio::execution_context& context,
                                                                 std::optional<Clock::time_point> deadline) {
  auto initiation = [this, &context, deadline](auto handler) {
    boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
    std::unique_ptr<Resumable> resumable =
        std::make_unique<ResumableHandler<decltype(handler), Resumable>>(std::move(handler));
    std::unique_lock lock(mutex_);
    // Looked at again under the lock that every hand-over takes: what came back since the
    // caller looked is taken here, and what comes back later finds this waiter listed.
    std::optional<Lease> claim = TryClaimLocked(context);
    if (!claim && deadline && Clock::now() >= *deadline) claim.emplace(Lease());
    if (claim) {
      lock.unlock();
      auto complete = [resumable = std::move(resumable), lease = std::move(*claim)]() mutable {
        resumable->Invoke(std::move(lease));
      };
      claim.reset();
      boost::asio::post(executor, std::move(complete));
      return;
    }
    auto waiter = std::make_shared<Waiter>(executor);
    waiter->Handler = std::move(resumable);
    waiter->Deadline.expires_at(deadline ? *deadline : Clock::time_point::max());
    waiter->Deadline.async_wait(DeadlineHandler(this, waiter));
    waiter->Entry = waiters_.insert(waiters_.end(), waiter);
    waiter->Listed = true;
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Lease)>(
      std::move(initiation), boost::asio::use_awaitable);
}

std::unique_ptr<MySqlPool::Resumable> MySqlPool::Withdraw(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  if (!waiter.Listed) return nullptr;
  waiter.Listed = false;
  waiters_.erase(waiter.Entry);
  return std::move(waiter.Handler);
}

void MySqlPool::Release(std::unique_ptr<MySqlPhysicalConnection> connection) {
  // Closed before its place is given on, outside the lock.
  if (connection && !(settings_.Pooling && connection->Usable())) connection.reset();
  std::shared_ptr<Waiter> next;
  std::unique_ptr<Resumable> handler;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty()) {
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->Listed = false;
      handler = std::move(next->Handler);
    } else if (connection) {
      idle_.push_back(std::move(connection));
      return;
    } else {
      --open_;
      return;
    }
  }
  // The connection, or the place, now belongs to `next`: its completion runs on its own
  // executor, which also ends its deadline's wait there. Should that context shut down
  // first, the completion dies unrun and its lease comes back here.
  boost::asio::any_io_executor executor = next->Executor;
  auto complete = [waiter = std::move(next), handler = std::move(handler),
                   lease = Lease(this, std::move(connection))]() mutable {
    waiter->Deadline.cancel();
    handler->Invoke(std::move(lease));
  };
  boost::asio::post(executor, std::move(complete));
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
