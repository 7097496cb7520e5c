// The request pipeline of the HTTP server: the allowed-hosts check, then the route table
// (method and literal path, paths compared without regard to letter case, 405 with "Allow"
// for a known path's other methods), then the static files, then 404.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/logging/Logger.h"
#include "http/HostFilter.h"
#include "http/HttpMessage.h"
#include "http/StaticFileProvider.h"

namespace VantorServer::Http {

class HttpRouter {
 public:
  explicit HttpRouter(LoggerPtr logger = nullptr);

  // Set up before the server starts; only read while it runs. A second mapping of the same
  // method and path replaces the first.
  void Map(std::string_view method, std::string_view path, RequestHandler handler);
  void UseStaticFiles(std::shared_ptr<const StaticFileProvider> files) { files_ = std::move(files); }
  void UseHostFilter(HostFilter filter) { hostFilter_ = std::move(filter); }
  // In development a failed request's answer carries the failure's text.
  void SetDevelopment(bool development) { development_ = development; }

  // Never throws: a failing handler is answered 500, or with the status it carries, and logged
  // under the router's category.
  boost::asio::awaitable<HttpResponse> Dispatch(HttpRequest& request) const;
  // Dispatch as the protocol layers call it; the router must outlive the server.
  RequestHandler Dispatcher() const;

 private:
  struct Route {
    std::string method;  // upper case
    RequestHandler handler;
  };
  struct PathEntry {
    std::vector<Route> routes;  // in the order mapped
    std::string allow;          // "POST, GET"
  };

  const PathEntry* FindPath(const HttpRequest& request) const;
  // Logs a failed request's failure; in development the answer carries its text.
  void TellFailure(const std::exception_ptr& failure, HttpResponse& answer) const;
  void TellFailure(const std::exception& failure, HttpResponse& answer) const;

  LoggerPtr logger_;
  std::unordered_map<std::string, PathEntry> paths_;  // by lower-case decoded path
  std::shared_ptr<const StaticFileProvider> files_;
  HostFilter hostFilter_;
  bool development_ = false;
};

}  // namespace VantorServer::Http
