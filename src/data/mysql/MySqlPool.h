// The physical connections of one connection string, shared by every logical connection
// that names the same text; one pool per distinct text for the life of the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>

#include "data/mysql/MySqlConnectionString.h"
#include "data/mysql/MySqlPhysicalConnection.h"

namespace VantorServer {

class MySqlPool {
 public:
  // A place in the pool and the connection that holds it. Gives both back on destruction:
  // the connection to the longest-waiting statement, else to the idle list, when it is still
  // usable and pooling is on (else it is closed and only its place is given on).
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    MySqlPhysicalConnection& operator*() const { return *connection_; }
    MySqlPhysicalConnection* operator->() const { return connection_.get(); }

   private:
    friend class MySqlPool;
    Lease() = default;
    Lease(MySqlPool* pool, std::unique_ptr<MySqlPhysicalConnection> connection)
        : pool_(pool), connection_(std::move(connection)) {}

    // Null: no place (a wait that timed out).
    MySqlPool* pool_ = nullptr;
    // Null while the place has no connection yet: its holder opens one.
    std::unique_ptr<MySqlPhysicalConnection> connection_;
  };

  // The pool of this exact connection-string text, created (and its text parsed) on first
  // request; a text that does not parse throws MySqlException and makes no pool.
  static std::shared_ptr<MySqlPool> ForConnectionString(const std::string& text);

  explicit MySqlPool(MySqlConnectionString settings);

  const MySqlConnectionString& Settings() const { return settings_; }

  // An idle connection that still looks alive, else a new one while fewer than Maximum
  // Pool Size exist, else waits (suspended, never blocking the thread) up to the connection
  // time-out for one to be handed over, first come first served. The first call opens
  // Minimum Pool Size connections. Connects and waits on the awaiting coroutine's executor.
  boost::asio::awaitable<Lease> Acquire();

  std::size_t IdleCount();
  std::size_t OpenCount();

 private:
  using Clock = std::chrono::steady_clock;
  struct Resumable;
  struct Waiter;
  class DeadlineHandler;

  // Marks the pool warmed and answers whether this caller opens the minimum.
  bool TakeWarmUp();
  boost::asio::awaitable<void> WarmUp();
  std::optional<Lease> TryClaim(const boost::asio::execution_context& context);
  // Under mutex_: an idle connection or a place for a new one, for a statement on `context`.
  std::optional<Lease> TryClaimLocked(const boost::asio::execution_context& context);
  // Suspends until a connection or a place is handed over, or the deadline passes (an
  // empty lease).
  boost::asio::awaitable<Lease> WaitForClaim(const boost::asio::execution_context& context,
                                             std::optional<Clock::time_point> deadline);
  // Takes the waiter off the list and answers its handler, or null when a hand-over or
  // the time-out has already taken it.
  std::unique_ptr<Resumable> Withdraw(Waiter& waiter);
  // A connection (null: only its place) given back by a lease.
  void Release(std::unique_ptr<MySqlPhysicalConnection> connection);

  const MySqlConnectionString settings_;
  std::mutex mutex_;  // never held across a suspension, nor while a handler runs
  // Not empty only while idle_ is empty and the pool is full: a returned connection or a
  // freed place goes to the first of them, never to the idle list.
  std::list<std::shared_ptr<Waiter>> waiters_;
  std::vector<std::unique_ptr<MySqlPhysicalConnection>> idle_;
  std::size_t open_ = 0;  // places taken: idle, leased, being opened or handed over
  bool warmed_ = false;
};

}  // namespace VantorServer
