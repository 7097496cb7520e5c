/*
 * Turns optional address and port settings into a TCP end point, throwing on values it cannot use,
 * and formats an end point as text.
 */
#include "servers/ListenAddress.h"

#include "host/ArgumentException.h"
#include "host/FormatException.h"

namespace VantorServer {

boost::asio::ip::tcp::endpoint ListenAddress::Parse(const std::optional<std::string>& address,
                                                    std::optional<int> port, std::string_view defaultAddress,
                                                    int defaultPort) {
  boost::system::error_code error;
  const std::string text = address ? *address : std::string(defaultAddress);
  const boost::asio::ip::address parsed = boost::asio::ip::make_address(text, error);
  if (error) throw FormatException("An invalid IP address was specified.");
  const int number = port ? *port : defaultPort;
  // Tested while still an int, because the cast below would turn 65536 into 0. The default port
  // passes through the same test, and 0 is accepted.
  if (number < 0 || number > 65535) {
    throw ArgumentException("Specified argument was out of the range of valid values.", "port");
  }
  return boost::asio::ip::tcp::endpoint(parsed, static_cast<unsigned short>(number));
}

std::string ListenAddress::Text(const boost::asio::ip::tcp::endpoint& endPoint) {
  const boost::asio::ip::address address = endPoint.address();
  // The brackets keep the address's own colons apart from the one before the port: ::1 with port
  // 80 gives [::1]:80.
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endPoint.port());
}

}  // namespace VantorServer
