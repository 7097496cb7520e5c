// The live connections of the HTTP server: the cap on their number, and the shutdown that
// lets running requests finish, then closes what is left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace VantorServer::Http {

// What the registry can ask of one connection, whatever stage or protocol it is in.
class HttpConnectionHandle {
 public:
  // Both callables must be safe to call from any thread while attached.
  void Attach(std::function<void()> shutdown, std::function<void()> abort);
  // After this the callables are not called any more; call it before what they refer to ends.
  void Detach();
  void Shutdown();
  void Abort();

 private:
  std::mutex mutex_;
  std::function<void()> shutdown_;
  std::function<void()> abort_;
  bool shutdownRequested_ = false;
  bool abortRequested_ = false;
};

class HttpConnectionRegistry {
 public:
  // None when `cap` connections are live already or the server is stopping.
  std::shared_ptr<HttpConnectionHandle> TryAdd(std::uint64_t connectionId, std::size_t cap);
  void Remove(std::uint64_t connectionId);
  std::size_t Count() const;

  // Refuses new connections from now on and asks every live one to finish.
  void ShutdownAll();
  void AbortAll();
  // Whether the last connection ended before the deadline.
  bool WaitUntilEmpty(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable empty_;
  std::unordered_map<std::uint64_t, std::shared_ptr<HttpConnectionHandle>> connections_;
  bool stopping_ = false;
};

}  // namespace VantorServer::Http
