// One link to Redis shared by every caller of the process: commands from any thread are
// pipelined over it by an I/O thread of its own, which also re-establishes the link when it drops.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "data/redis/RedisConfiguration.h"
#include "host/logging/Logger.h"

namespace VantorServer {

class RedisConnection {
 public:
  // The value of a key, or none when the key does not exist. Failures arrive as a
  // RedisException in the first argument.
  using GetSignature = void(std::exception_ptr, std::optional<std::string>);
  using GetHandler = boost::asio::any_completion_handler<GetSignature>;

  // Every link (the first and each one after a drop) authenticates when the configuration
  // has a password and selects `database` before it carries a command. With AbortConnect
  // this blocks until the first link is ready, and throws RedisException with each end
  // point's error when none is; without it, the link is made in the background.
  RedisConnection(RedisConfiguration configuration, int database, LoggerPtr logger);
  // Fails the commands still waiting and stops the I/O thread.
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // GET key. Completes on the handler's associated executor; every call completes exactly
  // once: with the answer, the server's error, a lost link, or no answer within SyncTimeout.
  template <class CompletionToken>
  auto AsyncGet(std::string key, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, GetSignature>(
        [this](auto handler, std::string keyToGet) { Submit(std::move(keyToGet), GetHandler(std::move(handler))); },
        token, std::move(key));
  }

 private:
  class Impl;

  void Submit(std::string key, GetHandler handler);

  std::unique_ptr<Impl> impl_;
};

}  // namespace VantorServer
