#include "servers/StatusListener.h"

#include <climits>
#include <exception>
#include <future>
#include <string>

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "data/RedisService.h"
#include "host/Exception.h"
#include "host/StoppingEvent.h"
#include "host/WorkerPool.h"
#include "host/configuration/BindingExtensions.h"
#include "host/AcceptLoops.h"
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
  ownFactoryStore_ = [logger = logger_, redisService] { return std::make_shared<StatusClient>(logger, redisService); };
  ownFactory_.store(&*ownFactoryStore_, std::memory_order_release);
  // Every loop takes its connections inside one handler of its worker's context: once a
  // handler posted to each context has run, no accept there is still asking the container.
  auto handed = std::make_shared<std::promise<void>>();
  std::future<void> done = handed->get_future();
  auto remaining = std::make_shared<std::atomic<std::size_t>>(workers_->Size());
  for (std::size_t i = 0; i < workers_->Size(); ++i) {
    boost::asio::post(workers_->Context(i), [handed, remaining] {
      if (remaining->fetch_sub(1, std::memory_order_acq_rel) == 1) handed->set_value();
    });
  }
  // Bounded all the same: a shutdown must not hang on a pool that no longer runs.
  done.wait_for(kHandOverLimit);
}

void StatusListener::Close() {
  std::shared_ptr<AcceptLoops> loops;
  {
    std::lock_guard lock(localMutex_);
    closed_ = true;
    loops = std::move(loops_);
  }
  // Before the listening thread has its loops, it closes them itself when it gets there.
  if (loops) loops->Close();
}

void StatusListener::Listen() {
  boost::asio::ip::tcp::acceptor acceptor(workers_->NextContext());
  acceptor.open(endPoint_.protocol());
  acceptor.set_option(boost::asio::socket_base::reuse_address(true));
  acceptor.bind(endPoint_);
  acceptor.listen(INT_MAX);
  const boost::asio::ip::tcp::endpoint bound = acceptor.local_endpoint();
  // The loops keep the server alive until they end, which is when the pool shuts down (the
  // container may be gone by then); Close lets go of them.
  auto self = shared_from_this();
  auto loops = std::make_shared<AcceptLoops>(
      *workers_, std::move(acceptor), kConnectionsPerTurn,
      [self](boost::asio::io_context& context, std::size_t, int fd, const boost::asio::ip::tcp::endpoint&) {
        self->AcceptOne(context, fd);
      },
      [self](const boost::system::error_code& error) {
        self->logger_->Log(LogLevel::Error, boost::system::system_error(error), "Error in Status Listener ");
      },
      kAcceptRetryDelay);
  bool closed = false;
  {
    std::lock_guard lock(localMutex_);
    localEndPoint_ = bound;
    closed = closed_;
    if (!closed) loops_ = loops;
  }
  logger_->LogInformation("Status Server listening on " + bound.address().to_string() + ":" +
                          std::to_string(bound.port()));
  loops->Start();
  if (closed) loops->Close();
}

void StatusListener::AcceptOne(boost::asio::io_context& context, int fd) {
  try {
    const ClientFactory* own = ownFactory_.load(std::memory_order_acquire);
    auto client = own ? (*own)() : serviceProvider_->GetService<StatusClient>();
    if (!client) throw Exception("Status client missing?");
    client->AcceptConnection(context, std::exchange(fd, -1), endPoint_.protocol());
  } catch (const std::exception& e) {
    if (fd >= 0) ::close(fd);
    logger_->Log(LogLevel::Error, e, "Error in Status Listener ");
  }
}

std::optional<boost::asio::ip::tcp::endpoint> StatusListener::LocalEndPoint() const {
  std::lock_guard lock(localMutex_);
  return localEndPoint_;
}

}  // namespace VantorServer
