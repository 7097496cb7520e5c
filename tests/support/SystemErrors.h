// A failure as the networking library raises it: its what() carries the library's own source
// file, line and function, which no text that an operator reads may show.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace VantorServer::Testing {

// What a bind to a port that is in use throws ("Address already in use").
inline boost::system::system_error BindToBusyPortFailure() {
  using boost::asio::ip::tcp;
  boost::asio::io_context context;
  tcp::acceptor busy(context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor second(context);
  second.open(tcp::v4());
  try {
    second.bind(busy.local_endpoint());
  } catch (const boost::system::system_error& failure) {
    return failure;
  }
  throw std::logic_error("a second bind to the same port succeeded");
}

}  // namespace VantorServer::Testing
