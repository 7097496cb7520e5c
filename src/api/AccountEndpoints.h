// The three routes that reach the account service: "/login" and "/register" answer the
// service's own JSON text; "/auth/guestRestore" logs a guest in and answers a fixed model.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/ApiConsole.h"
#include "api/ApiSettings.h"
#include "http/HttpMessage.h"

namespace VantorServer {
class UserService;
}

namespace VantorServer::Api {

class AccountEndpoints {
 public:
  using Answer = boost::asio::awaitable<Http::HttpResponse>;

  static Answer PostLogin(Http::HttpRequest& request, std::string account, std::string password,
                          UserService& userService);
  static Answer PostRegister(Http::HttpRequest& request, std::string username, std::string password,
                             std::string email, UserService& userService);
  static Answer PostGuestRestore(Http::HttpRequest& request, UserService& userService, const ApiSettings& settings,
                                 const ApiConsole& console);

  // A login text as it may be printed: a success text loses everything from ","token":" up
  // to its last character, so that it ends with the user id and "}".
  static std::string WithoutLoginKey(std::string_view text);
};

}  // namespace VantorServer::Api
