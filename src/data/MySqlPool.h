// The physical connections of one connection string, shared by every logical connection
// that names the same text; one pool per distinct text for the life of the process.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/MySqlConnectionString.h"
#include "data/MySqlPhysicalConnection.h"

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

  // Blocking: an idle connection that still looks alive, else a new one while fewer than
  // Maximum Pool Size exist, else waits up to the connection time-out for one to come back.
  // The first call opens Minimum Pool Size connections.
  Lease Acquire();

  std::size_t IdleCount();
  std::size_t OpenCount();

 private:
  void Release(std::unique_ptr<MySqlPhysicalConnection> connection);

  const MySqlConnectionString settings_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<MySqlPhysicalConnection>> idle_;
  std::size_t open_ = 0;  // idle and leased
  bool warmed_ = false;
};

}  // namespace VantorServer
