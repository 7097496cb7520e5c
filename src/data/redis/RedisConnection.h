// The process's connection to Redis, shared by every caller: commands are pipelined over its
// links, each of which re-establishes itself when it drops. A thread of the worker pool has a
// link of its own, run by its own context, so that a command and its answer never change
// threads there; every other caller's commands go over a link with an I/O thread of its own,
// which is also the one made (and waited for) at construction.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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
  // Fails the commands still waiting, stops the I/O thread and tells the workers' links to
  // close (each does so on its own thread).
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
  class Shared;
  class Lane;
  class LaneService;

  void Submit(std::string key, GetHandler handler);
  Lane* LaneOfThisWorker();
  void Close();

  std::shared_ptr<Shared> shared_;
  // The link of every caller outside the worker pool, with its I/O thread.
  std::unique_ptr<boost::asio::io_context> homeContext_;
  std::shared_ptr<Lane> home_;
  std::thread homeThread_;
};

}  // namespace VantorServer
