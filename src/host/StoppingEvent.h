// Callbacks that run once, when something begins to stop: the host's stopping (HostLifetime)
// and the worker pool's shutdown.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace VantorServer {

class StoppingEvent {
 public:
  // Runs `callback` when the stopping begins; at once, on the caller's thread, when it has
  // already begun. A callback may block until what it stops has stopped.
  void Register(std::function<void()> callback);

  // Runs the callbacks once, in the order of registration, on the calling thread; later
  // calls do nothing.
  void Notify();

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> callbacks_;
  bool notified_ = false;
};

// The host's stopping, a service of the container: services that take work from outside (the
// game and status listeners) hear here that the process is stopping, before the HTTP server
// stops and before the container disposes anything, so that none of them asks the container
// for an object once it has begun to dispose.
class HostLifetime : public StoppingEvent {};

}  // namespace VantorServer
