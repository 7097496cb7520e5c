// The physical connections of one connection string, shared by every logical connection
// that names the same text; one pool per distinct text for the life of the process.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "data/mysql/MySqlConnectionString.h"
#include "data/mysql/MySqlPhysicalConnection.h"

namespace VantorServer {

class MySqlPool {
 public:
  // Gives back the connection on destruction: to the idle list when it is still usable
  // and pooling is on, else it is closed.
  class Lease {
   public:
    Lease(MySqlPool* pool, std::unique_ptr<MySqlPhysicalConnection> connection)
        : pool_(pool), connection_(std::move(connection)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    MySqlPhysicalConnection& operator*() const { return *connection_; }
    MySqlPhysicalConnection* operator->() const { return connection_.get(); }

   private:
    MySqlPool* pool_;
    std::unique_ptr<MySqlPhysicalConnection> connection_;
  };

  // The pool of this exact connection-string text, created (and its text parsed) on first
  // request; a text that does not parse throws MySqlException and makes no pool.
  static std::shared_ptr<MySqlPool> ForConnectionString(const std::string& text);

  explicit MySqlPool(MySqlConnectionString settings);

  const MySqlConnectionString& Settings() const { return settings_; }

  // An idle connection that still looks alive, else a new one while fewer than Maximum
  // Pool Size exist, else waits (suspended, never blocking the thread) up to the connection
  // time-out for one to come back. The first call opens Minimum Pool Size connections.
  // Connects and waits on the awaiting coroutine's executor.
  boost::asio::awaitable<Lease> Acquire();

  std::size_t IdleCount();
  std::size_t OpenCount();

 private:
  // A coroutine waiting for a connection to come back: its timer runs to the deadline and
  // is cancelled to wake it early.
  struct Waiter {
    boost::asio::steady_timer* Timer;
    bool Woken = false;
  };

  void Release(std::unique_ptr<MySqlPhysicalConnection> connection);
  // Under mutex_: wakes the longest waiter, which then looks at the pool again.
  void WakeOne();

  const MySqlConnectionString settings_;
  std::mutex mutex_;  // never held across a suspension
  std::list<Waiter> waiters_;
  std::vector<std::unique_ptr<MySqlPhysicalConnection>> idle_;
  std::size_t open_ = 0;  // idle and leased
  bool warmed_ = false;
};

}  // namespace VantorServer
