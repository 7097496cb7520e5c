// One server-side HTTP/2 connection over a plain or TLS stream that the listener accepted:
// drives an nghttp2 session, turns each stream into an HttpRequest for the dispatcher and
// sends its answer, within the server's limits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/logging/Logger.h"
#include "http/HttpLimits.h"
#include "http/HttpMessage.h"
#include "http/TlsSocketStream.h"

namespace VantorServer::Http {

using TcpStream = boost::asio::ip::tcp::socket;
using TlsStream = TlsSocketStream;

struct Http2ConnectionOptions {
  HttpLimits limits;
  RequestHandler dispatcher;
  std::uint64_t connectionId = 0;
  std::function<std::uint64_t()> nextRequestId;  // unique for the life of the process
  LoggerPtr logger;                               // may be null
  // The peer's address when the listener knows it already; else the socket is asked.
  std::optional<ConnectionEndpoints> endpoints;
};

class Http2Connection {
 public:
  // `received` holds bytes already read from the stream: the client preface that the plain end
  // point sniffed to tell HTTP/2 from HTTP/1.1 (empty after a TLS handshake that chose "h2").
  Http2Connection(TcpStream stream, std::string received, Http2ConnectionOptions options);
  Http2Connection(TlsStream stream, std::string received, Http2ConnectionOptions options);
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Serves the connection until either side ends it; runs on the stream's executor, which must
  // run one handler at a time (an io_context of one thread, or a strand), and never throws for
  // anything the peer does. Request tasks still running when it returns (the peer left, or
  // Abort) finish on that executor and their answers are dropped.
  boost::asio::awaitable<void> Run();
  // Callable from any thread: send GOAWAY, take no new streams, and end once the running
  // streams have been answered.
  void Shutdown();
  // Callable from any thread: close the connection at once.
  void Abort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace VantorServer::Http
