// The process's one connection to Redis and the read of a world's user count from it, for
// the status server. Connecting happens in the constructor; reads are asynchronous.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "data/redis/RedisConnection.h"
#include "host/configuration/Configuration.h"
#include "host/logging/Logger.h"

namespace VantorServer {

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

  // The same read for any completion token: the handler gets the failure (or none) and the
  // count, on its associated executor. A plain callback costs no coroutine frame, which counts
  // where every connection is one read (the status server).
  using UserCountSignature = void(std::exception_ptr, std::int32_t);
  template <class CompletionToken>
  auto GetUserCount(std::int32_t worldId, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, UserCountSignature>(
        [this](auto handler, std::int32_t world) {
          auto executor = boost::asio::get_associated_executor(handler);
          connection_->AsyncGet(
              UserCountKey(world),
              boost::asio::bind_executor(
                  std::move(executor), [this, world, handler = std::move(handler)](
                                           std::exception_ptr error, std::optional<std::string> value) mutable {
                    std::int32_t count = 0;
                    if (!error) error = Count(world, value, count);
                    std::move(handler)(std::move(error), count);
                  }));
        },
        token, worldId);
  }

  // The count that a stored value stands for: an optional "-" followed by decimal digits and
  // nothing else is that number; a missing value or any other text is 0.
  static std::int32_t ParseUserCount(std::optional<std::string_view> value);

 private:
  static std::string UserCountKey(std::int32_t worldId);
  // Parses the value into `count` and logs the read; the failure, if parsing fails.
  std::exception_ptr Count(std::int32_t worldId, const std::optional<std::string>& value, std::int32_t& count);

  LoggerPtr logger_;
  std::unique_ptr<RedisConnection> connection_;
};

}  // namespace VantorServer
