#include "data/MySqlBlockingPool.h"

#include <atomic>
#include <memory>

#include "data/MySqlPhysicalConnection.h"

namespace VantorServer {
namespace {

std::atomic<std::size_t> configuredThreads{MySqlBlockingPool::kDefaultThreads};

}  // namespace

void MySqlBlockingPool::Configure(std::size_t threads) {
  if (threads > 0) configuredThreads = threads;
}

boost::asio::thread_pool& MySqlBlockingPool::Pool() {
  // Lives until the process ends; its destructor waits for the calls still running. The
  // client library is initialised before the first of these threads exists.
  static const std::unique_ptr<boost::asio::thread_pool> pool = [] {
    MySqlPhysicalConnection::InitialiseLibrary();
    return std::make_unique<boost::asio::thread_pool>(configuredThreads.load());
  }();
  return *pool;
}

void MySqlBlockingPool::Join() { Pool().join(); }

}  // namespace VantorServer
