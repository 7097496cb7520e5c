// The main TCP server: listens on VantorServerIPAddress / VantorServerListenPort, takes a new
// VantorClient from the container for each accepted socket and keeps the live connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/ServiceProvider.h"
#include "host/configuration/Configuration.h"
#include "host/logging/Logger.h"
#include "servers/CancellationSource.h"

namespace VantorServer {

class HostLifetime;
class PacketHandler;
class UserService;
class VantorClient;
class WorkerPool;
class WorldService;

// Its sockets belong to the host's worker pool: the object must not outlive the pool.
class VantorServerListener : public IDisposable, public std::enable_shared_from_this<VantorServerListener> {
 public:
  static constexpr const char* kDefaultAddress = "0.0.0.0";
  static constexpr int kDefaultPort = 31000;
  // After an accept that fails while running (out of descriptors, among others), the next
  // one waits this long: the failure would otherwise repeat at once, in a busy loop.
  static constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
  // Connections held at once (VantorServerMaxConnections): each holds one of the process's
  // descriptors, which the HTTP server and the database connections need as well.
  static constexpr int kDefaultMaxConnections = 10000;
  // How long StopAccepting waits for the accept loop, which ends as soon as its thread runs.
  static constexpr std::chrono::seconds kStopAcceptingLimit{10};

  // Reads its keys from the merged configuration (a VantorServerMaxConnections below 1 throws);
  // the PacketHandler, UserService and WorldService are not used (asking for them connects the
  // RedisService). The worker pool comes from the container.
  VantorServerListener(std::shared_ptr<IConfiguration> config, LoggerPtr logger,
                       std::shared_ptr<PacketHandler> packetHandler, std::shared_ptr<UserService> userService,
                       std::shared_ptr<WorldService> worldService, std::shared_ptr<ServiceProvider> serviceProvider);
  ~VantorServerListener() override;

  // Listens and starts the accept loop, which nobody awaits. Throws when the end point cannot
  // be bound; the caller decides what that does to the process. When the container has a
  // HostLifetime, the host's stopping ends the accept loop (StopAccepting).
  void Start();

  // Stops taking connections and returns once the accept loop has ended (unless called on
  // the loop's own thread): from then on nothing is asked of the container, which may begin
  // to dispose. A connection accepted meanwhile is closed unanswered. Live connections go on
  // until Dispose.
  void StopAccepting();

  // Logs "Vantor Server is disposing.", stops accepting and ends every live connection.
  void Dispose() override;

  const boost::asio::ip::tcp::endpoint& EndPoint() const { return endPoint_; }
  // The bound end point once Start has returned (the real port when the key asked for 0).
  boost::asio::ip::tcp::endpoint LocalEndPoint() const;
  std::size_t ClientCount() const;

 private:
  bool Stopping() const { return stopping_.load() || cancellation_->IsCancellationRequested(); }
  boost::asio::awaitable<void> AcceptLoop();
  void AcceptOne(boost::asio::ip::tcp::socket socket);
  void Remove(std::int64_t id);
  void StopAcceptor();

  LoggerPtr logger_;
  std::shared_ptr<ServiceProvider> serviceProvider_;
  std::shared_ptr<HostLifetime> lifetime_;
  // Not owned: the pool runs this server's loops, which keep the server alive, and is
  // stopped and destroyed by the host after the container is disposed.
  WorkerPool* workers_ = nullptr;
  // The context of the acceptor and of the accept loop.
  boost::asio::io_context* acceptorContext_ = nullptr;
  std::shared_ptr<CancellationSource> cancellation_;
  boost::asio::ip::tcp::endpoint endPoint_;
  std::size_t maxConnections_ = kDefaultMaxConnections;
  boost::asio::ip::tcp::endpoint localEndPoint_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::atomic<bool> disposed_{false};
  std::atomic<bool> stopping_{false};
  // Ready once the accept loop has ended; valid from Start on.
  std::shared_future<void> loopEnded_;

  // Guards the descriptor against the shutdown that Dispose makes from another thread.
  std::mutex acceptorMutex_;
  bool listening_ = false;

  mutable std::mutex clientsMutex_;
  std::map<std::int64_t, std::shared_ptr<VantorClient>> clients_;  // by id: the order of acceptance
};

}  // namespace VantorServer
