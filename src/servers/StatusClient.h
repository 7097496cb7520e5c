// One connection of the status server: sends "/TAVO/" + the user count of world 2 + "/;",
// reads nothing, and closes the connection once the send has completed.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/logging/Logger.h"

namespace VantorServer {

class RedisService;

class StatusClient : public std::enable_shared_from_this<StatusClient> {
 public:
  static constexpr std::int32_t kStatusWorldId = 2;

  // `logger` has the category of StatusListener.
  StatusClient(LoggerPtr logger, std::shared_ptr<RedisService> redisService);

  StatusClient(const StatusClient&) = delete;
  StatusClient& operator=(const StatusClient&) = delete;
  // Closes the connection if it is still open (the pool ended while Redis had not answered).
  ~StatusClient();

  // Answers the accepted connection `fd` (non-blocking; owned from now on) on `context`;
  // returns at once. Nobody waits for the answer: every failure is logged here and ends this
  // connection only.
  void AcceptConnection(boost::asio::io_context& context, int fd, boost::asio::ip::tcp protocol);

  // "/TAVO/" + the count in decimal + "/;".
  static std::string AnswerText(std::int32_t count);

 private:
  // Each step hands the next one its own callback: a status connection is a single read, so it
  // goes without the frames of a coroutine.
  void Answer(std::exception_ptr failure, std::int32_t count);
  void Send();
  void Disconnect();

  LoggerPtr logger_;
  std::shared_ptr<RedisService> redisService_;
  boost::asio::io_context* context_ = nullptr;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
  // The connection, until it is closed or handed to socket_.
  int fd_ = -1;
  // The answer, kept here while an Asio write still sends it.
  std::string text_;
  // Only for an answer that the send buffer did not take whole.
  std::optional<boost::asio::ip::tcp::socket> socket_;
};

}  // namespace VantorServer
