// The limits of the HTTP server, with their defaults. Read from the server's configuration
// section when a connection is accepted, so a changed value applies to new connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace VantorServer::Http {

struct HttpLimits {
  std::size_t maxRequestHeadersTotalSize = 32 * 1024;      // beyond: 431
  std::size_t maxRequestBodySize = 30'000'000;              // beyond: 413
  std::chrono::milliseconds requestHeadersTimeout{30'000};  // time to receive a request's headers
  std::chrono::milliseconds keepAliveTimeout{130'000};      // idle time between requests
  // Bytes per second, after the grace period, at which a request's body must arrive and an
  // answer must be taken by the peer (the configuration calls it the minimum request body data
  // rate, but it times both directions).
  double minDataRate = 240;
  std::chrono::milliseconds minDataRateGracePeriod{5'000};
  std::size_t maxConcurrentConnections = 10'000;            // beyond: new connections closed at once
  std::uint32_t http2MaxStreamsPerConnection = 100;
  std::uint32_t http2HeaderTableSize = 4096;
  std::uint32_t http2MaxRequestHeaderFieldSize = 16 * 1024;
  std::uint32_t http2InitialConnectionWindowSize = 128 * 1024;
  std::uint32_t http2InitialStreamWindowSize = 96 * 1024;
  std::uint32_t http2MaxFrameSize = 16 * 1024;
  std::chrono::milliseconds shutdownGracePeriod{5'000};     // running requests may finish within it
};

}  // namespace VantorServer::Http
