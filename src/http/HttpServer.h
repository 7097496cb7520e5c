// The HTTP server: listens on its end points (plain and TLS), spreads the accepted
// connections over the worker pool, picks HTTP/1.1 or HTTP/2 for each (ALPN on TLS, the
// client preface on plain TCP), and on stop lets running requests finish within a grace
// period before closing what is left.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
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
  // Bound at start and kept until the stop: the program's own end points.
  std::vector<HttpEndpoint> endpoints;
  // The end points of the server's configuration section: bound at start after `endpoints`,
  // and replaced by Reload.
  std::vector<HttpEndpoint> sectionEndpoints;
  // Asked for every accepted connection, so that changed limits apply to new connections.
  std::function<HttpLimits()> limits;
  RequestHandler dispatcher;
  LoggerPtr logger;           // connection events; may be null
  LoggerPtr lifetimeLogger;   // the "Now listening on" lines; may be null
};

class HttpServer : public IHostedService {
 public:
  // What a reload changed, each end point by the URL it is bound at.
  struct ReloadResult {
    std::vector<std::string> added;
    std::vector<std::string> removed;
    // Kept end points whose new connections get a new certificate, or switch between plain
    // and TLS.
    std::vector<std::string> changed;
    // The server had stopped: nothing was done.
    bool stopped = false;

    bool Empty() const { return added.empty() && removed.empty() && changed.empty(); }
  };

  HttpServer(WorkerPool& workers, HttpServerOptions options);
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Loads the certificates and binds every end point (a failure throws and binds nothing
  // more), then accepts. Logs "Now listening on: {address}" for each end point.
  void Start() override;
  // Stops accepting, lets running requests finish within the grace period of the limits,
  // then closes the remaining connections. Safe to call more than once, and at the same
  // time as Reload.
  void Stop() override;

  // Replaces the section's end points: binds the new ones, stops accepting on those that are
  // gone (their connections go on until they end), and keeps the others' sockets, loading
  // their certificates again when file, password or content changed; new connections use
  // the new certificates. All or nothing: a certificate that does not load or an address
  // that cannot be bound throws, and the server goes on as before. Before Start, the given
  // end points replace those that Start will bind; after Stop, it does nothing. Two reloads
  // run one after the other. Not to be called from the worker pool: it waits (at most a
  // second) for the removed end points' accept loops to end.
  ReloadResult Reload(std::vector<HttpEndpoint> sectionEndpoints);

  // The bound addresses, in the order of the end points, `endpoints` first (a port 0 replaced
  // by the real one).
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
