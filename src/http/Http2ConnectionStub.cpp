// Stands in for the HTTP/2 connection until its implementation lands: a connection that
// chose HTTP/2 is closed at once.
#include <boost/asio/ssl/stream.hpp>

#include "http/Http2Connection.h"

namespace VantorServer::Http {

struct Http2Connection::Impl {
  explicit Impl(TcpStream s) : plain(std::move(s)) {}
  explicit Impl(TlsStream s) : tls(std::make_unique<TlsStream>(std::move(s))) {}
  std::optional<TcpStream> plain;
  std::unique_ptr<TlsStream> tls;
};

Http2Connection::Http2Connection(TcpStream stream, std::string, Http2ConnectionOptions)
    : impl_(std::make_unique<Impl>(std::move(stream))) {}
Http2Connection::Http2Connection(TlsStream stream, std::string, Http2ConnectionOptions)
    : impl_(std::make_unique<Impl>(std::move(stream))) {}
Http2Connection::~Http2Connection() = default;

boost::asio::awaitable<void> Http2Connection::Run() {
  boost::system::error_code ignored;
  if (impl_->plain) impl_->plain->close(ignored);
  if (impl_->tls) impl_->tls->next_layer().close(ignored);
  co_return;
}

void Http2Connection::Shutdown() {}
void Http2Connection::Abort() {}

}  // namespace VantorServer::Http
