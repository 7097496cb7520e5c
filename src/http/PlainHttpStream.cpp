/*
 * Carries a connection's bytes over a TCP socket in two ways: awaited operations that go through
 * Asio, and immediate ones that call the system directly and return at once. Both work on the same
 * socket, so a caller can try the immediate call first and await only what is left. Failures come
 * back as error codes.
 */
#include "http/PlainHttpStream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace VantorServer::Http {

namespace asio = boost::asio;

asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> PlainHttpStream::ReadSome(
    asio::mutable_buffer buffer) {
  return socket_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<boost::system::error_code> PlainHttpStream::Write(asio::const_buffer first,
                                                                  asio::const_buffer second) {
  // The caller's bytes are not copied, so they must stay valid until the write completes.
  const std::array<asio::const_buffer, 2> buffers{first, second};
  auto [error, written] = co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
  co_return error;
}

std::size_t ReceiveNow(asio::ip::tcp::socket& socket, asio::mutable_buffer buffer, boost::system::error_code& error) {
  error.clear();
  if (!socket.is_open()) {
    error = asio::error::bad_descriptor;
    return 0;
  }
  for (;;) {
    const ssize_t read = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (read > 0) return static_cast<std::size_t>(read);
    // An empty buffer would also give 0 here and pass for the end of the stream, so callers need
    // room for at least one byte.
    if (read == 0) {
      error = asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error.assign(errno, boost::system::system_category());
    return 0;
  }
}

std::size_t PlainHttpStream::TryRead(asio::mutable_buffer buffer, boost::system::error_code& error) {
  return ReceiveNow(socket_, buffer, error);
}

std::size_t PlainHttpStream::TryWrite(asio::const_buffer first, asio::const_buffer second,
                                     boost::system::error_code& error) {
  error.clear();
  iovec parts[2] = {{const_cast<void*>(first.data()), first.size()}, {const_cast<void*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = second.size() > 0 ? 2 : 1;
  // MSG_DONTWAIT leaves the socket's own mode alone: Asio's operations on it are unaffected.
  for (;;) {
    // The count may stop inside either part: with 200 and 1000 bytes, 700 means that 500 of the
    // second went. Without MSG_NOSIGNAL a closed connection would raise SIGPIPE instead of giving
    // EPIPE.
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) error.assign(errno, boost::system::system_category());
    return 0;
  }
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
