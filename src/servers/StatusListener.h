// The status server's listener: binds StatusServerIPAddress / StatusServerPort on a background
// thread of its own and hands every accepted connection to a new StatusClient, on the worker
// whose accept took it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/ServiceProvider.h"
#include "host/configuration/Configuration.h"
#include "host/logging/Logger.h"

namespace VantorServer {

class AcceptLoops;
class HostLifetime;
class StatusClient;
class WorkerPool;

class StatusListener : public std::enable_shared_from_this<StatusListener> {
 public:
  static constexpr const char* kDefaultAddress = "0.0.0.0";
  static constexpr int kDefaultPort = 3000;
  // As for the main server: a failing accept is not retried in a busy loop.
  static constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
  // A burst of new connections must not hold back the answers of those already taken, but
  // an answer is one send: a context takes this many before its other ready work runs.
  static constexpr int kConnectionsPerTurn = 32;
  // How long the host's stopping waits for the accept loops to take its own client factory.
  static constexpr std::chrono::seconds kHandOverLimit{10};

  // Reads the two keys from the "config.json" root; does not listen yet.
  StatusListener(LoggerPtr logger, std::shared_ptr<ServiceProvider> serviceProvider,
                 std::shared_ptr<IConfigurationRoot> config);

  // Starts the listening thread and returns at once. A failure to listen escapes that
  // thread and ends the process through the handler of unhandled exceptions. The server
  // answers until the worker pool shuts down; from the host's stopping on (when the container
  // has a HostLifetime) it makes its clients without the container, which is then disposed.
  void Start();

  const boost::asio::ip::tcp::endpoint& EndPoint() const { return endPoint_; }
  // The bound end point once the thread has listened (the real port when the key asked for 0).
  std::optional<boost::asio::ip::tcp::endpoint> LocalEndPoint() const;

 private:
  using ClientFactory = std::function<std::shared_ptr<StatusClient>()>;

  void Listen();
  // On the accepting worker's thread; closes `fd` when no client can take it.
  void AcceptOne(boost::asio::io_context& context, int fd);
  // Takes from the container, once, what a client needs, and hands the accept loops a factory
  // of its own; returns when every loop has it.
  void StopUsingContainer();
  // Ends the accept loops: the worker pool is shutting down.
  void Close();

  LoggerPtr logger_;
  std::shared_ptr<ServiceProvider> serviceProvider_;
  std::shared_ptr<HostLifetime> lifetime_;
  // Set once the host stops; from then on ownFactory_ points to it, and the loops use it
  // instead of the container.
  std::optional<ClientFactory> ownFactoryStore_;
  std::atomic<const ClientFactory*> ownFactory_{nullptr};
  // Not owned: the pool runs this server's loops, which keep the server alive, and is
  // stopped and destroyed by the host after the container is disposed.
  WorkerPool* workers_ = nullptr;
  boost::asio::ip::tcp::endpoint endPoint_;
  mutable std::mutex localMutex_;
  std::optional<boost::asio::ip::tcp::endpoint> localEndPoint_;
  // Under localMutex_: the loops once listening, until Close takes them, and whether the pool
  // has closed them (the shutdown may come before the listening thread gets that far).
  std::shared_ptr<AcceptLoops> loops_;
  bool closed_ = false;
};

}  // namespace VantorServer
