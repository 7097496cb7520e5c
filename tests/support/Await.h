// Runs a coroutine to its end on an event loop of its own: how a test calls code that awaits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace VantorServer::Testing {

// Returns the coroutine's result, or throws its exception.
template <class T>
T Await(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace VantorServer::Testing
