#include "servers/StatusClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "data/RedisService.h"
#include "host/RethrowFailure.h"

namespace VantorServer {

StatusClient::StatusClient(LoggerPtr logger, std::shared_ptr<RedisService> redisService)
    : logger_(std::move(logger)), redisService_(std::move(redisService)) {}

std::string StatusClient::AnswerText(std::int32_t count) { return "/TAVO/" + std::to_string(count) + "/;"; }

StatusClient::~StatusClient() {
  if (fd_ >= 0) ::close(fd_);
}

void StatusClient::AcceptConnection(boost::asio::io_context& context, int fd, boost::asio::ip::tcp protocol) {
  context_ = &context;
  fd_ = fd;
  protocol_ = protocol;
  boost::asio::co_spawn(context, [self = shared_from_this()] { return self->Answer(); }, RethrowFailure());
}

boost::asio::awaitable<void> StatusClient::Answer() {
  std::string text;
  try {
    const std::int32_t count = co_await redisService_->GetUserCount(kStatusWorldId);
    text = AnswerText(count);
  } catch (const std::exception& e) {
    logger_->Log(LogLevel::Error, e, "Error when processing status client");
  }
  if (!text.empty()) co_await Send(text);
  Disconnect();
}

// A send that fails is not logged: the peer has gone, and disconnecting is all there is to do.
boost::asio::awaitable<void> StatusClient::Send(const std::string& text) {
  // A new connection's send buffer takes these few bytes whole, so they go out at once, without
  // registering the socket with the reactor as an Asio write would. The one write is followed
  // by the close: Nagle's algorithm has nothing in flight to wait for.
  const ssize_t sent = ::send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(text.size())) co_return;
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return;
  boost::system::error_code error;
  socket_.emplace(*context_);
  socket_->assign(protocol_, fd_, error);
  if (error) {
    socket_.reset();
    co_return;
  }
  fd_ = -1;
  socket_->set_option(boost::asio::ip::tcp::no_delay(true), error);
  const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  co_await boost::asio::async_write(*socket_, boost::asio::buffer(text.data() + done, text.size() - done),
                                    boost::asio::as_tuple(boost::asio::use_awaitable));
}

void StatusClient::Disconnect() {
  boost::system::error_code error;
  boost::system::error_code closeError;
  if (socket_) {
    socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    socket_->close(closeError);
  } else {
    if (::shutdown(fd_, SHUT_RDWR) != 0) error.assign(errno, boost::system::system_category());
    if (::close(std::exchange(fd_, -1)) != 0) closeError.assign(errno, boost::system::system_category());
  }
  if (!error) error = closeError;
  if (error) {
    logger_->Log(LogLevel::Error, boost::system::system_error(error), "Error disconnecting status client");
  }
}

}  // namespace VantorServer
