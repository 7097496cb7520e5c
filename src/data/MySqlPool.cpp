/*
 * Keeps a bounded set of physical connections per connection string and lends them out one lease
 * at a time. Acquire takes an idle connection, opens a new one or waits; the lease's destructor
 * calls Release, which wakes one waiter. The mutex guards idle_, open_ and warmed_, but is dropped
 * while a connection is opened or a dead one closed, so slow network work does not hold up other
 * threads.
 */
#include "data/MySqlPool.h"

#include <chrono>
#include <unordered_map>

#include "data/MySqlException.h"

namespace VantorServer {

// A moved-from lease has a null connection_ and gives nothing back. The pool pointer is not
// owning, so the pool must outlive its leases.
MySqlPool::Lease::~Lease() {
  if (pool_ && connection_) pool_->Release(std::move(connection_));
}

std::shared_ptr<MySqlPool> MySqlPool::ForConnectionString(const std::string& text) {
  // Pools are never removed: the program names a handful of connection strings.
  static std::mutex registryMutex;
  static std::unordered_map<std::string, std::shared_ptr<MySqlPool>> registry;
  // Covers search, parse and insert, so two threads that bring the same new text get the same
  // pool.
  std::lock_guard lock(registryMutex);
  if (auto found = registry.find(text); found != registry.end()) return found->second;
  auto pool = std::make_shared<MySqlPool>(MySqlConnectionString::Parse(text));
  registry.emplace(text, pool);
  return pool;
}

MySqlPool::MySqlPool(MySqlConnectionString settings) : settings_(std::move(settings)) {}

MySqlPool::Lease MySqlPool::Acquire() {
  std::unique_lock lock(mutex_);
  if (!warmed_ && settings_.Pooling) {
    warmed_ = true;
    // Open the minimum at first use; a failure here is this statement's failure.
    while (open_ < settings_.MinimumPoolSize) {
      // Claims the slot before unlocking, so that other threads count this connection while it is
      // still being opened.
      ++open_;
      lock.unlock();
      std::unique_ptr<MySqlPhysicalConnection> connection;
      try {
        connection = std::make_unique<MySqlPhysicalConnection>(settings_);
      } catch (...) {
        lock.lock();
        --open_;
        // Lets a later call resume the warm-up. With a minimum of 3 and a failure on the second,
        // open_ goes from 2 back to 1 and the next call opens the other two.
        warmed_ = false;
        throw;
      }
      lock.lock();
      idle_.push_back(std::move(connection));
    }
  }

  // One deadline for the whole wait, so that repeated wake-ups do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings_.ConnectionTimeoutSeconds);
  for (;;) {
    // Most recently returned first: it is the one most likely still alive and warm.
    while (!idle_.empty()) {
      std::unique_ptr<MySqlPhysicalConnection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (connection->LooksAlive()) return Lease(this, std::move(connection));
      --open_;  // closed by the server while idle (a restart, an idle time-out)
      lock.unlock();
      connection.reset();
      lock.lock();
    }
    if (open_ < settings_.MaximumPoolSize) break;
    // Zero waits without limit. After a time-out the state is checked once more, so a connection
    // or slot freed at the last moment is still used.
    if (settings_.ConnectionTimeoutSeconds == 0) {
      returned_.wait(lock);
    } else if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
               open_ >= settings_.MaximumPoolSize) {
      throw MySqlException("Connect Timeout expired. All " + std::to_string(settings_.MaximumPoolSize) +
                           " pooled connections are in use.");
    }
  }

  ++open_;
  lock.unlock();
  try {
    return Lease(this, std::make_unique<MySqlPhysicalConnection>(settings_));
  } catch (...) {
    lock.lock();
    --open_;
    // The claimed slot is free again; without this a waiter could sleep on although it may now
    // connect.
    returned_.notify_one();
    throw;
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
  returned_.notify_one();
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
