// What the API tests share: requests built in one line and a console that keeps what it was
// given (with the HTTP tests' coroutine runner and recording logger).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/ApiConsole.h"
#include "host/logging/Logger.h"
#include "http/HttpMessage.h"
#include "http/HttpTestSupport.h"

namespace VantorServer::Api::Testing {

using VantorServer::Testing::Await;
using VantorServer::Testing::RecordingLogger;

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


}  // namespace VantorServer::Api::Testing
