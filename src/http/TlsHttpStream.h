// An HTTP/1.1 connection's stream over TLS (the handshake has been made by the listener).
#pragma once

#include <optional>
#include <string>

#include "http/HttpStream.h"
#include "http/TlsSocketStream.h"

namespace VantorServer::Http {

class TlsHttpStream final : public HttpStream {
 public:
  using Stream = TlsSocketStream;

  explicit TlsHttpStream(Stream stream) : stream_(std::move(stream)) {}

  boost::asio::any_io_executor Executor() override { return stream_.get_executor(); }
  // The stream's own operation, not a coroutine around it: one frame less per read.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadSome(
      boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<boost::system::error_code> Write(boost::asio::const_buffer first,
                                                          boost::asio::const_buffer second) override;
  // All or nothing, and only what goes in one piece (see Whole). After nothing, OpenSSL may
  // hold the start of the record and must be given the same bytes again: the caller's Write
  // of what is unsent, which is then all of it, does that.
  std::size_t TryWrite(boost::asio::const_buffer first, boost::asio::const_buffer second,
                       boost::system::error_code& error) override;
  boost::asio::awaitable<void> ShutdownSend() override;
  void Cancel() override {
    boost::system::error_code ignored;
    stream_.next_layer().cancel(ignored);
  }
  void Close() override;
  bool Secure() const override { return true; }
  boost::asio::ip::tcp::socket& Socket() override { return stream_.next_layer(); }

 private:
  // What is written as one buffer: the first alone, or both joined when they fit one record.
  std::optional<boost::asio::const_buffer> Whole(boost::asio::const_buffer first, boost::asio::const_buffer second);

  Stream stream_;
  std::string joined_;
};

}  // namespace VantorServer::Http
