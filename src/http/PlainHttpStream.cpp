#include "http/PlainHttpStream.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace VantorServer::Http {

namespace asio = boost::asio;

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> PlainHttpStream::ReadSome(
    asio::mutable_buffer buffer) {
  auto [error, read] = co_await socket_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  co_return std::pair{error, read};
}

asio::awaitable<boost::system::error_code> PlainHttpStream::Write(asio::const_buffer first,
                                                                  asio::const_buffer second) {
  const std::array<asio::const_buffer, 2> buffers{first, second};
  auto [error, written] = co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
  co_return error;
}

asio::awaitable<void> PlainHttpStream::ShutdownSend() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  co_return;
}

void PlainHttpStream::Close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace VantorServer::Http
