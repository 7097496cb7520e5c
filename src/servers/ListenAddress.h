// The listening end point of a server from its two configuration keys, and the text form of
// an end point in log lines ("address:port", an IPv6 address in square brackets).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace VantorServer {

class ListenAddress {
 public:
  // `address` absent gives `defaultAddress`, `port` absent gives `defaultPort`. Throws
  // FormatException "An invalid IP address was specified." for an address text that is not
  // IPv4 dotted or IPv6 text, and ArgumentException naming 'port' outside 0 to 65,535.
  static boost::asio::ip::tcp::endpoint Parse(const std::optional<std::string>& address, std::optional<int> port,
                                              std::string_view defaultAddress, int defaultPort);

  static std::string Text(const boost::asio::ip::tcp::endpoint& endPoint);
};

}  // namespace VantorServer
