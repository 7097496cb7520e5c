#include "data/MySqlBlockingPool.h"

#include <atomic>

namespace VantorServer {
namespace {

std::atomic<std::size_t> configuredThreads{MySqlBlockingPool::kDefaultThreads};

}  // namespace

void MySqlBlockingPool::Configure(std::size_t threads) {
  if (threads > 0) configuredThreads = threads;
}

boost::asio::thread_pool& MySqlBlockingPool::Pool() {
  // Lives until the process ends; its destructor waits for the calls still running.
  static boost::asio::thread_pool pool(configuredThreads.load());
  return pool;
}

}  // namespace VantorServer
