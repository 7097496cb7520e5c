// The route table of the HTTP API as plain data for the router: method, path and handler of
// each of the thirteen routes, in the order they are mapped. Every handler answers its own
// failure (AnswerFailures), so that it ends only its request (500, or the status the failure
// carries) and is logged at Error under the API's category of failed requests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/ApiConsole.h"
#include "host/configuration/Configuration.h"
#include "host/logging/Logger.h"
#include "http/HttpMessage.h"

namespace VantorServer {
class ServiceProvider;
}

namespace VantorServer::Api {

struct ApiRoute {
  std::string method;
  std::string path;
  Http::RequestHandler handler;
};

struct ApiRouteOptions {
  // The host's environment name; "Development" turns the form binding's Debug events into
  // bad-request failures.
  std::string environmentName = "Production";
  // Where the handlers print; standard output when none.
  std::shared_ptr<const ApiConsole> console;
};

class ApiRoutes {
 public:

  static constexpr std::string_view kDevelopmentEnvironment = "Development";

  // The thirteen routes. `services` must outlive the table: each request to a form route or
  // "/auth/guestRestore" takes a new UserService from it. The settings of the client
  // configuration are read here, once; the three player values at every answer.
  static std::vector<ApiRoute> Build(ServiceProvider& services, ApiRouteOptions options = {});

  // The API's listen lines, "API Listening on {ip}:{port}": `APIIPAddress` and `APIListenPort`
  // as written in the configuration (absent: "(null)"), and again with `APITlsListenPort`
  // when `APIUseTls` is true. A value of `APIUseTls` that is no boolean throws the
  // configuration's conversion failure after the first line.
  static void LogListenLines(const IConfiguration& config, ILogger& logger);
};

}  // namespace VantorServer::Api
