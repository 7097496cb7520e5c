// What the API tests share: requests built in one line, a coroutine run to its end, and a
// console and a logger that keep what they were given.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/ApiConsole.h"
#include "host/logging/Logger.h"
#include "http/HttpMessage.h"

namespace VantorServer::Api::Testing {

template <class T>
T Await(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
  io.run();
  return future.get();
}

inline Http::HttpRequest Request(std::string method, std::string path, std::string body = {},
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  Http::HttpRequest request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.body = std::move(body);
  for (auto& [name, value] : headers) request.headers.Add(std::move(name), std::move(value));
  request.remote = {boost::asio::ip::make_address("10.9.8.7"), 50000};
  return request;
}

class CapturingConsole {
 public:
  std::shared_ptr<const ApiConsole> Console() {
    return std::make_shared<const ApiConsole>([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class RecordingLogger : public ILogger {
 public:
  struct Entry {
    LogLevel level;
    int eventId;
    std::string message;
    bool hasException;
  };
  bool IsEnabled(LogLevel) const override { return true; }
  void Write(LogLevel level, int eventId, std::string_view messageTemplate, std::span<const LogValue> args,
             const std::exception* exception) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{level, eventId, RenderTemplate(messageTemplate, args), exception != nullptr});
  }
  std::vector<Entry> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace VantorServer::Api::Testing
