// A TLS connection over a TCP socket whose records OpenSSL reads from and writes to the socket
// itself, waiting on the socket only when it would block: no copy of each record through a
// memory pipe and no state machine between the two, which a connection that lives for one
// request pays for as much as for its handshake.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <exception>
#include <tuple>
#include <utility>

namespace VantorServer::Http {

class TlsSocketStream {
 public:
  using IoResult = std::tuple<boost::system::error_code, std::size_t>;
  using HandshakeType = boost::asio::ssl::stream_base::handshake_type;

  // Throws boost::system::system_error when OpenSSL cannot make the connection's state.
  TlsSocketStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  TlsSocketStream(TlsSocketStream&& other) noexcept;
  TlsSocketStream& operator=(TlsSocketStream&&) = delete;
  ~TlsSocketStream();

  boost::asio::any_io_executor get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  // The errors are those of Asio's own TLS stream: the socket's errors, TLS failures in the
  // ssl category, eof after the peer's close_notify and stream_truncated at an end of
  // stream without one. An operation on a closed socket ends with bad_descriptor.
  boost::asio::awaitable<boost::system::error_code> Handshake(HandshakeType type);
  boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer buffer);
  // Writes the whole buffer; one read and one write may be in progress at the same time.
  boost::asio::awaitable<IoResult> Write(boost::asio::const_buffer buffer);
  // Writes the whole buffer if the socket takes it at once, else returns 0; then OpenSSL may
  // have started on it, and the next write must be of the same bytes.
  std::size_t TryWrite(boost::asio::const_buffer buffer, boost::system::error_code& error);

  // Handshake for any completion token, with Asio's completion signature.
  template <class Token>
  auto async_handshake(HandshakeType type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, type](auto handler) {
          auto finish = [handler = std::move(handler)](std::exception_ptr, boost::system::error_code error) mutable {
            std::move(handler)(error);
          };
          boost::asio::co_spawn(socket_.get_executor(), Handshake(type), std::move(finish));
        },
        token);
  }

 private:
  enum class Want { Nothing, Read, Write };
  enum class Side { Read, Write, Both };

  // Before each call of OpenSSL: false when the socket is closed, else a clean slate for
  // the call's errors.
  bool BeginCall();
  // What one call of OpenSSL that returned `result` asks for next; with Want::Nothing the
  // operation has ended and `error` says how.
  Want Settle(int result, Side side, boost::system::error_code& error);
  // Waits until the socket can give what OpenSSL asked for (the socket's own operation, not a
  // coroutine around it).
  boost::asio::awaitable<std::tuple<boost::system::error_code>> Await(Want want);

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_;
};

}  // namespace VantorServer::Http
