#include "servers/StatusListener.h"

#include <climits>
#include <exception>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/Exception.h"
#include "host/WorkerPool.h"
#include "host/configuration/BindingExtensions.h"
#include "servers/ListenAddress.h"
#include "servers/StatusClient.h"

namespace VantorServer {

StatusListener::StatusListener(LoggerPtr logger, std::shared_ptr<ServiceProvider> serviceProvider,
                               std::shared_ptr<IConfigurationRoot> config)
    : logger_(std::move(logger)), serviceProvider_(std::move(serviceProvider)) {
  const auto address = BindingExtensions::GetValue<std::optional<std::string>>(config.get(), "StatusServerIPAddress");
  const auto port = BindingExtensions::GetValue<std::optional<int>>(config.get(), "StatusServerPort");
  endPoint_ = ListenAddress::Parse(address, port, kDefaultAddress, kDefaultPort);
  workers_ = serviceProvider_->GetRequiredService<WorkerPool>().get();
  acceptor_.emplace(workers_->NextContext());
}

void StatusListener::Start() {
  // A background thread: it does not keep the process alive, and it ends once the first
  // accept is armed.
  std::thread([self = shared_from_this()] { self->Listen(); }).detach();
}

void StatusListener::Listen() {
  acceptor_->open(endPoint_.protocol());
  acceptor_->set_option(boost::asio::socket_base::reuse_address(true));
  acceptor_->bind(endPoint_);
  acceptor_->listen(INT_MAX);
  const boost::asio::ip::tcp::endpoint bound = acceptor_->local_endpoint();
  {
    std::lock_guard lock(localMutex_);
    localEndPoint_ = bound;
  }
  logger_->LogInformation("Status Server listening on " + bound.address().to_string() + ":" +
                          std::to_string(bound.port()));
  auto ended = [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  };
  boost::asio::co_spawn(acceptor_->get_executor(), AcceptLoop(), std::move(ended));
}

boost::asio::awaitable<void> StatusListener::AcceptLoop() {
  auto self = shared_from_this();
  while (acceptor_->is_open()) {
    auto [error, socket] = co_await acceptor_->async_accept(workers_->NextContext(),
                                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    bool failed = false;
    try {
      if (error) throw boost::system::system_error(error);
      AcceptOne(std::move(socket));
    } catch (const std::exception& e) {
      logger_->Log(LogLevel::Error, e, "Error in Status Listener ");
      failed = true;
    }
    if (failed && error) {
      boost::asio::steady_timer pause(acceptor_->get_executor(), kAcceptRetryDelay);
      co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
}

void StatusListener::AcceptOne(boost::asio::ip::tcp::socket socket) {
  auto client = serviceProvider_->GetService<StatusClient>();
  if (!client) throw Exception("Status client missing?");
  client->AcceptConnection(std::move(socket));
}

std::optional<boost::asio::ip::tcp::endpoint> StatusListener::LocalEndPoint() const {
  std::lock_guard lock(localMutex_);
  return localEndPoint_;
}

}  // namespace VantorServer
