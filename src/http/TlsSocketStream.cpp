#include "http/TlsSocketStream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <algorithm>
#include <cerrno>
#include <limits>

namespace VantorServer::Http {

namespace asio = boost::asio;

namespace {

// What the socket said during one call of OpenSSL, so that a failure is reported as the
// socket's own error, as it was when the records went through a memory pipe.
struct Channel {
  int fd = -1;
  int readError = 0;
  int writeError = 0;
  bool readEof = false;

  void Clear() {
    readError = 0;
    writeError = 0;
    readEof = false;
  }
};

Channel& ChannelOf(BIO* bio) { return *static_cast<Channel*>(BIO_get_data(bio)); }

// MSG_DONTWAIT: a socket accepted by Asio is blocking until Asio's first wait on it.
// MSG_NOSIGNAL: a peer that has gone must not raise SIGPIPE.
int ChannelWrite(BIO* bio, const char* data, int size) {
  Channel& channel = ChannelOf(bio);
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t sent = ::send(channel.fd, data, static_cast<std::size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(bio);
    } else if (channel.writeError == 0) {
      channel.writeError = errno;  // the first: a reset is reported once, later sends see a broken pipe
    }
    return -1;
  }
}

int ChannelRead(BIO* bio, char* data, int size) {
  Channel& channel = ChannelOf(bio);
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t read = ::recv(channel.fd, data, static_cast<std::size_t>(size), MSG_DONTWAIT);
    if (read > 0) return static_cast<int>(read);
    if (read == 0) {
      channel.readEof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(bio);
    } else if (channel.readError == 0) {
      channel.readError = errno;
    }
    return -1;
  }
}

long ChannelControl(BIO*, int command, long, void*) {
  // Nothing is buffered here: a flush has nothing to do.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int ChannelCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

int ChannelDestroy(BIO* bio) {
  delete static_cast<Channel*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* ChannelMethod() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket channel");
    if (!made || BIO_meth_set_write(made, ChannelWrite) != 1 || BIO_meth_set_read(made, ChannelRead) != 1 ||
        BIO_meth_set_ctrl(made, ChannelControl) != 1 || BIO_meth_set_create(made, ChannelCreate) != 1 ||
        BIO_meth_set_destroy(made, ChannelDestroy) != 1) {
      throw boost::system::system_error(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category(),
                                        "BIO_meth_new");
    }
    return made;
  }();
  return method;
}

// OpenSSL's reads and writes take an int: a longer buffer goes in pieces.
int CallSize(std::size_t size) {
  return static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max()));
}

[[noreturn]] void ThrowOpenSslFailure(const char* what) {
  const boost::system::error_code error(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
  ERR_clear_error();
  throw boost::system::system_error(error, what);
}

}  // namespace

TlsSocketStream::TlsSocketStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
  if (!ssl_) ThrowOpenSslFailure("SSL_new");
  // The write buffer is handed back unchanged but maybe from another address (a moved
  // string); an idle connection keeps no record buffers.
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Whatever has arrived is taken in one read, not a record's header and body apart.
  SSL_set_read_ahead(ssl_, 1);
  BIO* bio = BIO_new(ChannelMethod());
  if (!bio) {
    SSL_free(ssl_);
    ThrowOpenSslFailure("BIO_new");
  }
  BIO_set_data(bio, new Channel{socket_.native_handle()});
  SSL_set_bio(ssl_, bio, bio);
}

TlsSocketStream::TlsSocketStream(TlsSocketStream&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)) {}

TlsSocketStream::~TlsSocketStream() {
  if (ssl_) SSL_free(ssl_);
}

TlsSocketStream::Want TlsSocketStream::Settle(int result, Side side, boost::system::error_code& error) {
  const int failure = SSL_get_error(ssl_, result);
  switch (failure) {
    case SSL_ERROR_NONE:
      error.clear();
      return Want::Nothing;
    case SSL_ERROR_WANT_READ:
      return Want::Read;
    case SSL_ERROR_WANT_WRITE:
      return Want::Write;
    case SSL_ERROR_ZERO_RETURN:
      error = asio::error::eof;
      return Want::Nothing;
    default:
      break;
  }
  const Channel& channel = ChannelOf(SSL_get_rbio(ssl_));
  const int code = static_cast<int>(ERR_get_error());
  ERR_clear_error();
  const bool reads = side != Side::Write;
  const bool writes = side != Side::Read;
  if (writes && channel.writeError != 0) {
    error.assign(channel.writeError, boost::system::system_category());
  } else if (reads && channel.readError != 0) {
    error.assign(channel.readError, boost::system::system_category());
  } else if (reads && channel.readEof) {
    // The peer ended the stream without close_notify.
    error = asio::ssl::error::stream_truncated;
  } else if (failure == SSL_ERROR_SSL || (failure == SSL_ERROR_SYSCALL && code != 0)) {
    error.assign(code, asio::error::get_ssl_category());
  } else if (failure == SSL_ERROR_SYSCALL) {
    error = asio::ssl::error::unspecified_system_error;
  } else {
    error = asio::ssl::error::unexpected_result;
  }
  return Want::Nothing;
}

asio::awaitable<std::tuple<boost::system::error_code>> TlsSocketStream::Await(Want want) {
  return socket_.async_wait(want == Want::Read ? asio::socket_base::wait_read : asio::socket_base::wait_write,
                            asio::as_tuple(asio::use_awaitable));
}

// The socket is checked first: its descriptor may belong to another connection once it is
// closed. Then OpenSSL's call starts with an empty error queue and a clear record of what the
// socket said.
bool TlsSocketStream::BeginCall() {
  if (!socket_.is_open()) return false;
  ERR_clear_error();
  ChannelOf(SSL_get_rbio(ssl_)).Clear();
  return true;
}

asio::awaitable<boost::system::error_code> TlsSocketStream::Handshake(HandshakeType type) {
  if (type == asio::ssl::stream_base::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  for (;;) {
    if (!BeginCall()) co_return asio::error::bad_descriptor;
    boost::system::error_code error;
    const Want want = Settle(SSL_do_handshake(ssl_), Side::Both, error);
    // OpenSSL completes the handshake even when the session tickets that end it could not be
    // sent; the connection is gone all the same, and the peer's reset has been reported to
    // that send only.
    if (want == Want::Nothing && !error) {
      if (const int lost = ChannelOf(SSL_get_rbio(ssl_)).writeError) error.assign(lost, boost::system::system_category());
    }
    if (want == Want::Nothing) co_return error;
    if (const auto [waitError] = co_await Await(want); waitError) co_return waitError;
  }
}

asio::awaitable<TlsSocketStream::IoResult> TlsSocketStream::ReadSome(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return IoResult{};
  const int size = CallSize(buffer.size());
  for (;;) {
    if (!BeginCall()) co_return IoResult{asio::error::bad_descriptor, 0};
    const int result = SSL_read(ssl_, buffer.data(), size);
    if (result > 0) co_return IoResult{boost::system::error_code(), static_cast<std::size_t>(result)};
    boost::system::error_code error;
    const Want want = Settle(result, Side::Read, error);
    if (want == Want::Nothing) co_return IoResult{error ? error : asio::ssl::error::unexpected_result, 0};
    if (const auto [waitError] = co_await Await(want); waitError) co_return IoResult{waitError, 0};
  }
}

asio::awaitable<TlsSocketStream::IoResult> TlsSocketStream::Write(asio::const_buffer buffer) {
  const auto* data = static_cast<const char*>(buffer.data());
  std::size_t written = 0;
  while (written < buffer.size()) {
    if (!BeginCall()) co_return IoResult{asio::error::bad_descriptor, written};
    // After a write that would block OpenSSL must be given the same bytes again: `written`
    // moves only once a call has succeeded.
    const int result = SSL_write(ssl_, data + written, CallSize(buffer.size() - written));
    if (result > 0) {
      written += static_cast<std::size_t>(result);
      continue;
    }
    boost::system::error_code error;
    const Want want = Settle(result, Side::Write, error);
    if (want == Want::Nothing) co_return IoResult{error ? error : asio::ssl::error::unexpected_result, written};
    if (const auto [waitError] = co_await Await(want); waitError) co_return IoResult{waitError, written};
  }
  co_return IoResult{boost::system::error_code(), written};
}

std::size_t TlsSocketStream::TryWrite(asio::const_buffer buffer, boost::system::error_code& error) {
  error.clear();
  if (buffer.size() == 0) return 0;
  if (!BeginCall()) {
    error = asio::error::bad_descriptor;
    return 0;
  }
  const int result = SSL_write(ssl_, buffer.data(), CallSize(buffer.size()));
  if (result > 0) return static_cast<std::size_t>(result);
  Settle(result, Side::Write, error);
  return 0;
}

}  // namespace VantorServer::Http
