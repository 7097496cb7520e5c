#include "servers/VantorServerListener.h"

#include <sys/socket.h>

#include <climits>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/RethrowFailure.h"
#include "host/StoppingEvent.h"
#include "host/WorkerPool.h"
#include "host/configuration/BindingExtensions.h"
#include "host/Exception.h"
#include "servers/ListenAddress.h"
#include "servers/VantorClient.h"

namespace VantorServer {

VantorServerListener::VantorServerListener(std::shared_ptr<IConfiguration> config, LoggerPtr logger,
                                           std::shared_ptr<PacketHandler>, std::shared_ptr<UserService>,
                                           std::shared_ptr<WorldService>,
                                           std::shared_ptr<ServiceProvider> serviceProvider)
    : logger_(std::move(logger)),
      serviceProvider_(std::move(serviceProvider)),
      cancellation_(std::make_shared<CancellationSource>()) {
  const auto address = BindingExtensions::GetValue<std::optional<std::string>>(config.get(), "VantorServerIPAddress");
  const auto port = BindingExtensions::GetValue<std::optional<int>>(config.get(), "VantorServerListenPort");
  endPoint_ = ListenAddress::Parse(address, port, kDefaultAddress, kDefaultPort);
  const auto maxConnections = BindingExtensions::GetValue<std::optional<int>>(config.get(), "VantorServerMaxConnections");
  if (maxConnections && *maxConnections < 1) throw Exception("VantorServerMaxConnections must be at least 1.");
  maxConnections_ = static_cast<std::size_t>(maxConnections.value_or(kDefaultMaxConnections));
  workers_ = serviceProvider_->GetRequiredService<WorkerPool>().get();
  lifetime_ = serviceProvider_->GetService<HostLifetime>();
  acceptorContext_ = &workers_->NextContext();
  acceptor_.emplace(*acceptorContext_);
}

VantorServerListener::~VantorServerListener() = default;

void VantorServerListener::Start() {
  {
    std::lock_guard lock(acceptorMutex_);
    acceptor_->open(endPoint_.protocol());
    acceptor_->set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_->bind(endPoint_);
    acceptor_->listen(INT_MAX);
    localEndPoint_ = acceptor_->local_endpoint();
    listening_ = true;
  }
  logger_->LogInformation("Vantor Server Listening on " + localEndPoint_.address().to_string() + ":" +
                          std::to_string(localEndPoint_.port()));
  // Nothing but a fault of ours can escape the loop: it ends the process, as the loop's
  // failures to listen would.
  auto loopEnded = std::make_shared<std::promise<void>>();
  loopEnded_ = loopEnded->get_future().share();
  auto ended = [loopEnded](std::exception_ptr failure) {
    loopEnded->set_value();
    RethrowFailure()(std::move(failure));
  };
  boost::asio::co_spawn(acceptor_->get_executor(), AcceptLoop(), std::move(ended));
  if (lifetime_) {
    lifetime_->Register([weak = weak_from_this()] {
      if (auto listener = weak.lock()) listener->StopAccepting();
    });
  }
}

void VantorServerListener::StopAccepting() {
  if (stopping_.exchange(true)) return;
  StopAcceptor();
  if (!loopEnded_.valid() || acceptorContext_->get_executor().running_in_this_thread()) return;
  // Bounded all the same: a shutdown must not hang on a pool that no longer runs.
  loopEnded_.wait_for(kStopAcceptingLimit);
}

boost::asio::awaitable<void> VantorServerListener::AcceptLoop() {
  auto self = shared_from_this();
  while (!Stopping()) {
    auto [error, socket] = co_await acceptor_->async_accept(workers_->NextContext(),
                                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    // Accepted while the server stops: closed unanswered as it goes (the container may be
    // disposing, and the connection would not be served anyway).
    if (Stopping()) break;
    if (error) {
      logger_->LogError("Error accepting a connection on " + ListenAddress::Text(localEndPoint_) + ": " +
                        error.message());
      boost::asio::steady_timer pause(acceptor_->get_executor(), kAcceptRetryDelay);
      co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      continue;
    }
    AcceptOne(std::move(socket));
  }
  std::lock_guard lock(acceptorMutex_);
  listening_ = false;
  boost::system::error_code ignored;
  acceptor_->close(ignored);
}

void VantorServerListener::AcceptOne(boost::asio::ip::tcp::socket socket) {
  boost::system::error_code error;
  const boost::asio::ip::tcp::endpoint remote = socket.remote_endpoint(error);
  if (error) {
    // Reset by the peer between the handshake and here: there is nobody to serve.
    logger_->LogTrace("Accepted connection gone before it started: " + error.message());
    return;
  }
  // Only the accept loop adds connections, so the count cannot grow past the test meanwhile.
  if (ClientCount() >= maxConnections_) {
    logger_->LogDebug("Connection from " + ListenAddress::Text(remote) + " refused: " +
                      std::to_string(maxConnections_) + " connections are open");
    boost::system::error_code ignored;
    socket.close(ignored);
    return;
  }
  logger_->LogInformation("New Client connected to Vantor Server on " + ListenAddress::Text(remote));
  auto client = serviceProvider_->GetService<VantorClient>();
  if (!client) throw Exception("Vantor Client Missing.?");
  client->AcceptConnection(std::move(socket), cancellation_);
  {
    std::lock_guard lock(clientsMutex_);
    clients_.emplace(client->Id(), client);
  }
  // After the insert: a connection that has already ended runs this at once and leaves again.
  std::weak_ptr<VantorServerListener> weak = weak_from_this();
  const std::int64_t id = client->Id();
  client->Cancellation().Register([weak, id] {
    if (auto listener = weak.lock()) listener->Remove(id);
  });
}

void VantorServerListener::Remove(std::int64_t id) {
  std::shared_ptr<VantorClient> removed;
  std::lock_guard lock(clientsMutex_);
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  // Released after the lock: the last reference may end the connection object here.
  removed = std::move(found->second);
  clients_.erase(found);
}

void VantorServerListener::Dispose() {
  if (disposed_.exchange(true)) return;
  logger_->LogInformation("Vantor Server is disposing.");
  cancellation_->Cancel();
  StopAcceptor();
  std::map<std::int64_t, std::shared_ptr<VantorClient>> clients;
  {
    std::lock_guard lock(clientsMutex_);
    clients = clients_;
  }
  for (auto& [id, client] : clients) client->Dispose();
}

void VantorServerListener::StopAcceptor() {
  {
    // Wakes the pending accept and refuses new connections at once; the descriptor is closed
    // by the accept loop on its own thread.
    std::lock_guard lock(acceptorMutex_);
    if (listening_) ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
  }
  auto self = shared_from_this();
  boost::asio::post(acceptor_->get_executor(), [self] {
    std::lock_guard lock(self->acceptorMutex_);
    self->listening_ = false;
    boost::system::error_code ignored;
    self->acceptor_->close(ignored);
  });
}

boost::asio::ip::tcp::endpoint VantorServerListener::LocalEndPoint() const { return localEndPoint_; }

std::size_t VantorServerListener::ClientCount() const {
  std::lock_guard lock(clientsMutex_);
  return clients_.size();
}

}  // namespace VantorServer
