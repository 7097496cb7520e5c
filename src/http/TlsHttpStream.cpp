#include "http/TlsHttpStream.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace VantorServer::Http {

namespace asio = boost::asio;

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> TlsHttpStream::ReadSome(asio::mutable_buffer buffer) {
  return stream_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<boost::system::error_code> TlsHttpStream::Write(asio::const_buffer first, asio::const_buffer second) {
  // One record for a small answer rather than one for its head and one for its body.
  if (second.size() > 0 && first.size() + second.size() <= 16 * 1024) {
    joined_.resize(first.size() + second.size());
    asio::buffer_copy(asio::buffer(joined_), std::array<asio::const_buffer, 2>{first, second});
    auto [error, written] = co_await asio::async_write(stream_, asio::buffer(joined_), asio::as_tuple(asio::use_awaitable));
    co_return error;
  }
  const std::array<asio::const_buffer, 2> buffers{first, second};
  auto [error, written] = co_await asio::async_write(stream_, buffers, asio::as_tuple(asio::use_awaitable));
  co_return error;
}

asio::awaitable<void> TlsHttpStream::ShutdownSend() {
  // No close_notify: the TLS closing handshake would wait for the peer's answer, and every
  // answer we send is delimited by its Content-Length, so a peer loses nothing by its absence.
  boost::system::error_code ignored;
  stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_return;
}

void TlsHttpStream::Close() {
  boost::system::error_code ignored;
  stream_.next_layer().close(ignored);
}

}  // namespace VantorServer::Http
