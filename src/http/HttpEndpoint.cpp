#include "http/HttpEndpoint.h"

namespace VantorServer::Http {

std::string HttpEndpoint::Url(const boost::asio::ip::tcp::endpoint& address, bool tls) {
  std::string url = tls ? "https://" : "http://";
  if (address.address().is_v6()) {
    url += "[" + address.address().to_string() + "]";
  } else {
    url += address.address().to_string();
  }
  url += ":" + std::to_string(address.port());
  return url;
}

}  // namespace VantorServer::Http
