// The status server's listener: binds StatusServerIPAddress / StatusServerPort on a background
// thread of its own and hands every accepted connection to a new StatusClient.
#pragma once

#include <chrono>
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

class WorkerPool;

class StatusListener : public std::enable_shared_from_this<StatusListener> {
 public:
  static constexpr const char* kDefaultAddress = "0.0.0.0";
  static constexpr int kDefaultPort = 3000;
  // As for the main server: a failing accept is not retried in a busy loop.
  static constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

  // Reads the two keys from the "config.json" root; does not listen yet.
  StatusListener(LoggerPtr logger, std::shared_ptr<ServiceProvider> serviceProvider,
                 std::shared_ptr<IConfigurationRoot> config);

  // Starts the listening thread and returns at once. A failure to listen escapes that
  // thread and ends the process through the handler of unhandled exceptions.
  void Start();

  const boost::asio::ip::tcp::endpoint& EndPoint() const { return endPoint_; }
  // The bound end point once the thread has listened (the real port when the key asked for 0).
  std::optional<boost::asio::ip::tcp::endpoint> LocalEndPoint() const;

 private:
  void Listen();
  boost::asio::awaitable<void> AcceptLoop();
  void AcceptOne(boost::asio::ip::tcp::socket socket);

  LoggerPtr logger_;
  std::shared_ptr<ServiceProvider> serviceProvider_;
  // Not owned: the pool runs this server's loops, which keep the server alive, and is
  // stopped and destroyed by the host after the container is disposed.
  WorkerPool* workers_ = nullptr;
  boost::asio::ip::tcp::endpoint endPoint_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  mutable std::mutex localMutex_;
  std::optional<boost::asio::ip::tcp::endpoint> localEndPoint_;
};

}  // namespace VantorServer
