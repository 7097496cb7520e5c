// The byte stream under an HTTP/1.1 connection, plain TCP or TLS, behind one small interface
// so that the protocol code is compiled once and the TLS code stays in its own source.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <tuple>
#include <utility>

namespace VantorServer::Http {

class HttpStream {
 public:
  virtual ~HttpStream() = default;

  virtual boost::asio::any_io_executor Executor() = 0;
  // Errors are results, not exceptions: a peer that goes away is an expected event.
  virtual boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadSome(
      boost::asio::mutable_buffer buffer) = 0;
  // Reads what has arrived, without waiting: 0 bytes and no error when nothing has (then
  // ReadSome waits), the error eof at the end of the stream. A stream that cannot read
  // without waiting takes nothing.
  virtual std::size_t TryRead(boost::asio::mutable_buffer buffer, boost::system::error_code& error) {
    (void)buffer;
    error.clear();
    return 0;
  }
  // Writes both buffers whole (the second may be empty).
  virtual boost::asio::awaitable<boost::system::error_code> Write(boost::asio::const_buffer first,
                                                                  boost::asio::const_buffer second) = 0;
  // Writes what the stream takes at once, without waiting, and returns how many bytes that
  // was (Write sends the rest). Most answers fit the socket's send buffer whole, and then
  // the answer costs one system call and no trip through the event loop. A stream that
  // cannot write without waiting takes nothing.
  virtual std::size_t TryWrite(boost::asio::const_buffer first, boost::asio::const_buffer second,
                               boost::system::error_code& error) {
    (void)first;
    (void)second;
    error.clear();
    return 0;
  }
  // Ends the sending side with a TCP send shutdown, after everything written, so that the
  // peer reads all of it before the close. Over TLS no close_notify goes first: every answer
  // is delimited by its own length, and the closing handshake would wait for the peer.
  virtual boost::asio::awaitable<void> ShutdownSend() = 0;
  // Ends pending operations with operation_aborted, leaving the stream open. On the
  // stream's executor only.
  virtual void Cancel() = 0;
  // Closes at once; pending operations end with an error. On the stream's executor only.
  virtual void Close() = 0;
  virtual bool Secure() const = 0;

  virtual boost::asio::ip::tcp::socket& Socket() = 0;
};

}  // namespace VantorServer::Http
