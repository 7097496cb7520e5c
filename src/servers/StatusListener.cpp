#include "servers/StatusListener.h"

#include <climits>
#include <exception>
#include <future>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "data/RedisService.h"
#include "host/Exception.h"
#include "host/RethrowFailure.h"
#include "host/StoppingEvent.h"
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
  lifetime_ = serviceProvider_->GetService<HostLifetime>();
  acceptor_.emplace(workers_->NextContext());
}

void StatusListener::Start() {
  std::weak_ptr<StatusListener> weak = weak_from_this();
  // The status server answers while everything else stops, so it needs the container no
  // longer once the host stops; its accept loop ends only with the pool.
  if (lifetime_) {
    lifetime_->Register([weak] {
      if (auto listener = weak.lock()) listener->StopUsingContainer();
    });
  }
  workers_->OnShutdown([weak] {
    if (auto listener = weak.lock()) listener->Close();
  });
  // A background thread: it does not keep the process alive, and it ends once the first
  // accept is armed.
  std::thread([self = shared_from_this()] { self->Listen(); }).detach();
}

void StatusListener::StopUsingContainer() {
  auto redisService = serviceProvider_->GetService<RedisService>();
  if (!redisService) return;
  ClientFactory factory = [logger = logger_, redisService] { return std::make_shared<StatusClient>(logger, redisService); };
  // Handed over on the loop's own thread: once that has run, no accept there is still
  // asking the container.
  auto handed = std::make_shared<std::promise<void>>();
  std::future<void> done = handed->get_future();
  boost::asio::post(acceptor_->get_executor(), [self = shared_from_this(), factory = std::move(factory), handed] {
    self->ownFactory_ = factory;
    handed->set_value();
  });
  // Bounded all the same: a shutdown must not hang on a pool that no longer runs.
  done.wait_for(kHandOverLimit);
}

void StatusListener::Close() {
  boost::asio::post(acceptor_->get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_->close(ignored);
  });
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
  boost::asio::co_spawn(acceptor_->get_executor(), AcceptLoop(), RethrowFailure());
}

boost::asio::awaitable<void> StatusListener::AcceptLoop() {
  auto self = shared_from_this();
  while (acceptor_->is_open()) {
    auto [error, socket] = co_await acceptor_->async_accept(workers_->NextContext(),
                                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    // Closed by the pool's shutdown: the end, not a failure.
    if (error && !acceptor_->is_open()) break;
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
  auto client = ownFactory_ ? ownFactory_() : serviceProvider_->GetService<StatusClient>();
  if (!client) throw Exception("Status client missing?");
  client->AcceptConnection(std::move(socket));
}

std::optional<boost::asio::ip::tcp::endpoint> StatusListener::LocalEndPoint() const {
  std::lock_guard lock(localMutex_);
  return localEndPoint_;
}

}  // namespace VantorServer
