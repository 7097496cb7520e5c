#include "servers/StatusClient.h"

#include <exception>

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

void StatusClient::AcceptConnection(boost::asio::ip::tcp::socket socket) {
  socket_.emplace(std::move(socket));
  boost::asio::co_spawn(socket_->get_executor(), [self = shared_from_this()] { return self->Answer(); },
                        RethrowFailure());
}

boost::asio::awaitable<void> StatusClient::Answer() {
  std::string text;
  try {
    socket_->set_option(boost::asio::ip::tcp::no_delay(true));
    const std::int32_t count = co_await redisService_->GetUserCount(kStatusWorldId);
    text = AnswerText(count);
  } catch (const std::exception& e) {
    logger_->Log(LogLevel::Error, e, "Error when processing status client");
  }
  if (!text.empty()) {
    // A send that fails is not logged: the peer has gone, and disconnecting is all there is to do.
    co_await boost::asio::async_write(*socket_, boost::asio::buffer(text),
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  Disconnect();
}

void StatusClient::Disconnect() {
  boost::system::error_code error;
  socket_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
  boost::system::error_code closeError;
  socket_->close(closeError);
  if (!error) error = closeError;
  if (error) {
    logger_->Log(LogLevel::Error, boost::system::system_error(error), "Error disconnecting status client");
  }
}

}  // namespace VantorServer
