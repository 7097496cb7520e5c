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

std::optional<asio::const_buffer> TlsHttpStream::Whole(asio::const_buffer first, asio::const_buffer second) {
  if (second.size() == 0) return first;
  // One record for a small answer rather than one for its head and one for its body.
  if (first.size() + second.size() > 16 * 1024) return std::nullopt;
  joined_.resize(first.size() + second.size());
  asio::buffer_copy(asio::buffer(joined_), std::array<asio::const_buffer, 2>{first, second});
  return asio::buffer(joined_);
}

std::size_t TlsHttpStream::TryWrite(asio::const_buffer first, asio::const_buffer second,
                                    boost::system::error_code& error) {
  error.clear();
  const std::optional<asio::const_buffer> whole = Whole(first, second);
  if (!whole) return 0;
  return stream_.TryWrite(*whole, error);
}

asio::awaitable<boost::system::error_code> TlsHttpStream::Write(asio::const_buffer first, asio::const_buffer second) {
  if (const std::optional<asio::const_buffer> whole = Whole(first, second)) {
    auto [error, written] = co_await stream_.Write(*whole);
    co_return error;
  }
  auto [error, written] = co_await stream_.Write(first);
  if (!error) std::tie(error, written) = co_await stream_.Write(second);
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
