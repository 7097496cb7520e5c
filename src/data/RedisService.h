// The process's one connection to Redis and the read of a world's user count from it, for
// the status server. Connecting happens in the constructor; reads are asynchronous.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "host/configuration/Configuration.h"
#include "host/logging/Logger.h"

namespace VantorServer {

class RedisConnection;

class RedisService {
 public:
  // The user counts live in this database, whatever the configuration string names.
  static constexpr int kUserCountDatabase = 4;

  // Reads ConnectionStrings:redis and connects (see RedisConfiguration for the string).
  // Throws ArgumentException "Redis host not specified" without the string or the root,
  // ArgumentException for a string that does not parse, RedisException when no server answers.
  RedisService(LoggerPtr logger, std::shared_ptr<IConfigurationRoot> config);
  ~RedisService();
  RedisService(const RedisService&) = delete;
  RedisService& operator=(const RedisService&) = delete;

  // The count under "<worldId>:WorldServer:UserCount"; 0 when the key is missing or does not
  // hold an integer. Throws RedisException on a Redis failure or time-out, OverflowException
  // for an integer beyond 32 bits. Safe to call from any thread, any number at once.
  boost::asio::awaitable<std::int32_t> GetUserCount(std::int32_t worldId);

  // The count that a stored value stands for: an optional "-" followed by decimal digits and
  // nothing else is that number; a missing value or any other text is 0.
  static std::int32_t ParseUserCount(std::optional<std::string_view> value);

 private:
  LoggerPtr logger_;
  std::unique_ptr<RedisConnection> connection_;
};

}  // namespace VantorServer
