/*
 * Tracks live connections and relays a server-wide stop to each through its handle. TryAdd
 * registers a handle, the connection attaches callables for its current stage, and ShutdownAll or
 * AbortAll reach them from another thread. Remove takes the connection out again and wakes
 * WaitUntilEmpty once none is left.
 */
#include "http/HttpConnectionRegistry.h"

#include <vector>

namespace VantorServer::Http {

void HttpConnectionHandle::Attach(std::function<void()> shutdown, std::function<void()> abort) {
  std::lock_guard lock(mutex_);
  shutdown_ = std::move(shutdown);
  abort_ = std::move(abort);
  // A request that came while the connection changed stage is passed on now.
  if (abortRequested_) {
    // Abort wins when both were requested. The callable runs with mutex_ held, so it must not call
    // back into this handle: std::mutex is not recursive.
    abort_();
  } else if (shutdownRequested_) {
    shutdown_();
  }
}

void HttpConnectionHandle::Detach() {
  // Waits for a callable that is still running, so what it refers to may be destroyed after this
  // returns.
  std::lock_guard lock(mutex_);
  shutdown_ = nullptr;
  abort_ = nullptr;
}

void HttpConnectionHandle::Shutdown() {
  std::lock_guard lock(mutex_);
  // Remembered even with nothing attached, so the next Attach delivers it.
  shutdownRequested_ = true;
  if (shutdown_) shutdown_();
}

void HttpConnectionHandle::Abort() {
  std::lock_guard lock(mutex_);
  abortRequested_ = true;
  if (abort_) abort_();
}

std::shared_ptr<HttpConnectionHandle> HttpConnectionRegistry::TryAdd(std::uint64_t connectionId, std::size_t cap) {
  std::lock_guard lock(mutex_);
  if (stopping_ || connections_.size() >= cap) return nullptr;
  auto handle = std::make_shared<HttpConnectionHandle>();
  connections_.emplace(connectionId, handle);
  return handle;
}

void HttpConnectionRegistry::Remove(std::uint64_t connectionId) {
  std::lock_guard lock(mutex_);
  connections_.erase(connectionId);
  if (connections_.empty()) empty_.notify_all();
}

std::size_t HttpConnectionRegistry::Count() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

void HttpConnectionRegistry::ShutdownAll() {
  std::vector<std::shared_ptr<HttpConnectionHandle>> handles;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& [id, handle] : connections_) handles.push_back(handle);
  }
  // Called outside the registry's lock, so a callable may end in Remove without deadlock; the
  // copied pointers keep removed handles alive.
  for (const auto& handle : handles) handle->Shutdown();
}

void HttpConnectionRegistry::AbortAll() {
  std::vector<std::shared_ptr<HttpConnectionHandle>> handles;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& [id, handle] : connections_) handles.push_back(handle);
  }
  for (const auto& handle : handles) handle->Abort();
}

bool HttpConnectionRegistry::WaitUntilEmpty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Remove notifies under the same mutex, so an end that comes before this wait is seen by
  // the predicate rather than lost.
  return empty_.wait_until(lock, deadline, [this] { return connections_.empty(); });
}

}  // namespace VantorServer::Http
