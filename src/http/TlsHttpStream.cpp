#include "http/TlsHttpStream.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace VantorServer::Http {

namespace asio = boost::asio;

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> TlsHttpStream::ReadSome(asio::mutable_buffer buffer) {
  return stream_.ReadSome(buffer);
}

asio::awaitable<boost::system::error_code> TlsHttpStream::Write(asio::const_buffer first, asio::const_buffer second) {
  // One record for a small answer rather than one for its head and one for its body.
  if (second.size() > 0 && first.size() + second.size() <= 16 * 1024) {
    joined_.resize(first.size() + second.size());
    asio::buffer_copy(asio::buffer(joined_), std::array<asio::const_buffer, 2>{first, second});
    auto [error, written] = co_await stream_.Write(asio::buffer(joined_));
    co_return error;
  }
  auto [error, written] = co_await stream_.Write(first);
  if (!error && second.size() > 0) std::tie(error, written) = co_await stream_.Write(second);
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
