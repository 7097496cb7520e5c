// One address the HTTP server listens on, plain or TLS, with the certificate of a TLS one.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <optional>
#include <string>

namespace VantorServer::Http {

struct HttpEndpoint {
  boost::asio::ip::tcp::endpoint address;
  bool tls = false;
  std::filesystem::path certificateFile;  // absolute, TLS only
  std::optional<std::string> certificatePassword;

  // "http://0.0.0.0:5000", "https://[::]:443": the form of the "Now listening on" line.
  static std::string Url(const boost::asio::ip::tcp::endpoint& address, bool tls);
};

}  // namespace VantorServer::Http
