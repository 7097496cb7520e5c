// One connection of the status server: sends "/TAVO/" + the user count of world 2 + "/;",
// reads nothing, and closes the connection once the send has completed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/logging/Logger.h"

namespace VantorServer {

class RedisService;

class StatusClient : public std::enable_shared_from_this<StatusClient> {
 public:
  static constexpr std::int32_t kStatusWorldId = 2;

  // `logger` has the category of StatusListener.
  StatusClient(LoggerPtr logger, std::shared_ptr<RedisService> redisService);

  // Answers the connection on the socket's own context; returns at once. Nobody waits for
  // the answer: every failure is logged here and ends this connection only.
  void AcceptConnection(boost::asio::ip::tcp::socket socket);

  // "/TAVO/" + the count in decimal + "/;".
  static std::string AnswerText(std::int32_t count);

 private:
  boost::asio::awaitable<void> Answer();
  void Disconnect();

  LoggerPtr logger_;
  std::shared_ptr<RedisService> redisService_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
};

}  // namespace VantorServer
