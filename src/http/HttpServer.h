// The HTTP server: listens on its end points (plain and TLS), spreads the accepted
// connections over the worker pool, picks HTTP/1.1 or HTTP/2 for each (ALPN on TLS, the
// client preface on plain TCP), and on stop lets running requests finish within a grace
// period before closing what is left.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <vector>

#include "host/IHostedService.h"
#include "host/logging/Logger.h"
#include "http/HttpEndpoint.h"
#include "http/HttpLimits.h"
#include "http/HttpMessage.h"

namespace VantorServer {
class WorkerPool;
}

namespace VantorServer::Http {

struct HttpServerOptions {
  std::vector<HttpEndpoint> endpoints;
  // Asked for every accepted connection, so that changed limits apply to new connections.
  std::function<HttpLimits()> limits;
  RequestDispatcher dispatcher;
  LoggerPtr logger;           // connection events; may be null
  LoggerPtr lifetimeLogger;   // the "Now listening on" lines; may be null
};

class HttpServer : public IHostedService {
 public:
  HttpServer(WorkerPool& workers, HttpServerOptions options);
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Loads the certificates and binds every end point (a failure throws and binds nothing
  // more), then accepts. Logs "Now listening on: {address}" for each end point.
  void Start() override;
  // Stops accepting, lets running requests finish within the grace period of the limits,
  // then closes the remaining connections. Safe to call more than once.
  void Stop() override;

  // The bound addresses, in the order of the end points (a port 0 replaced by the real one).
  std::vector<boost::asio::ip::tcp::endpoint> BoundEndpoints() const;
  std::size_t ConnectionCount() const;

  // Process-wide counters for the ids of connections and requests.
  static std::uint64_t NextConnectionId();
  static std::uint64_t NextRequestId();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace VantorServer::Http
