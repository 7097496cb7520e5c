// One server-side HTTP/1.1 connection over a plain or TLS stream: reads requests one after
// another (keep-alive, pipelining, chunked bodies) within the server's limits, hands each
// to the dispatcher and writes its answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/logging/Logger.h"
#include "http/HttpLimits.h"
#include "http/HttpMessage.h"
#include "http/HttpStream.h"

namespace VantorServer::Http {

struct Http1ConnectionOptions {
  HttpLimits limits;
  RequestHandler dispatcher;
  std::uint64_t connectionId = 0;
  std::function<std::uint64_t()> nextRequestId;  // unique for the life of the process
  LoggerPtr logger;                               // may be null
  // When the first request's first byte arrived, if that was before the connection began (the
  // plain end point reads it to tell the protocols apart): its header time limit counts from there.
  std::optional<std::chrono::steady_clock::time_point> firstByteAt;
  // The peer's address when the listener knows it already; else the socket is asked.
  std::optional<ConnectionEndpoints> endpoints;
};

class Http1Connection : public std::enable_shared_from_this<Http1Connection> {
 public:
  // `received` holds bytes already read from the stream (what the plain end point read to
  // tell HTTP/1.1 from HTTP/2): they are the start of the first request.
  Http1Connection(std::unique_ptr<HttpStream> stream, std::string received, Http1ConnectionOptions options);
  ~Http1Connection();
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  // Serves the connection until either side ends it; runs on the stream's executor and never
  // throws for anything the peer does. The object must be owned by a shared_ptr.
  boost::asio::awaitable<void> Run();
  // Callable from any thread: an idle connection closes at once, a busy one after the
  // answer to its current request.
  void Shutdown();
  // Callable from any thread: close at once.
  void Abort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace VantorServer::Http
