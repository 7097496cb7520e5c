#include "servers/StatusClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>

#include "data/RedisService.h"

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
  redisService_->GetUserCount(kStatusWorldId, boost::asio::bind_executor(context, [self = shared_from_this()](
                                                                                    std::exception_ptr failure,
                                                                                    std::int32_t count) {
                                self->Answer(std::move(failure), count);
                              }));
}

void StatusClient::Answer(std::exception_ptr failure, std::int32_t count) {
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      logger_->Log(LogLevel::Error, e, "Error when processing status client");
    }
    Disconnect();
    return;
  }
  text_ = AnswerText(count);
  Send();
}

// A send that fails is not logged: the peer has gone, and disconnecting is all there is to do.
void StatusClient::Send() {
  // A new connection's send buffer takes these few bytes whole, so they go out at once, without
  // registering the socket with the reactor as an Asio write would. The one write is followed
  // by the close: Nagle's algorithm has nothing in flight to wait for.
  const ssize_t sent = ::send(fd_, text_.data(), text_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(text_.size()) || (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    Disconnect();
    return;
  }
  boost::system::error_code error;
  socket_.emplace(*context_);
  socket_->assign(protocol_, fd_, error);
  if (error) {
    socket_.reset();
    Disconnect();
    return;
  }
  fd_ = -1;
  socket_->set_option(boost::asio::ip::tcp::no_delay(true), error);
  const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  boost::asio::async_write(*socket_, boost::asio::buffer(text_.data() + done, text_.size() - done),
                           [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                             self->Disconnect();
                           });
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
