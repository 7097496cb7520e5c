// An HTTP/1.1 connection's stream over plain TCP.
#pragma once

#include "http/HttpStream.h"

namespace VantorServer::Http {

// What the socket holds now, without waiting: the bytes read, or 0 with `error` clear when
// nothing has come yet (eof when the peer has closed).
std::size_t ReceiveNow(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer,
                       boost::system::error_code& error);

class PlainHttpStream final : public HttpStream {
 public:
  explicit PlainHttpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  boost::asio::any_io_executor Executor() override { return socket_.get_executor(); }
  // The socket's own operation, not a coroutine around it: one frame less per read.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadSome(
      boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<boost::system::error_code> Write(boost::asio::const_buffer first,
                                                          boost::asio::const_buffer second) override;
  std::size_t TryRead(boost::asio::mutable_buffer buffer, boost::system::error_code& error) override;
  std::size_t TryWrite(boost::asio::const_buffer first, boost::asio::const_buffer second,
                       boost::system::error_code& error) override;
  boost::asio::awaitable<void> ShutdownSend() override;
  void Cancel() override {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  void Close() override;
  bool Secure() const override { return false; }
  boost::asio::ip::tcp::socket& Socket() override { return socket_; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace VantorServer::Http
