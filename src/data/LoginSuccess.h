// The last login key that the HTTP login issued to an account, with its expiry and the
// address of the client that logged in, so that the game-client server can hand it out.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace VantorServer {

struct LoginSuccess {
  std::chrono::system_clock::time_point Expires;  // UTC
  std::string AuthKey;
  std::optional<boost::asio::ip::address> IPAddress;

  bool operator==(const LoginSuccess&) const = default;
};

}  // namespace VantorServer
