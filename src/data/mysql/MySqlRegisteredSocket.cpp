#include "data/mysql/MySqlRegisteredSocket.h"

#include <mutex>
#include <unordered_set>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace VantorServer {

struct MySqlRegisteredSocket::ContextRegistrations {
  std::mutex Mutex;
  std::unordered_set<MySqlRegisteredSocket*> Sockets;
};

class MySqlRegisteredSocket::ReleaseOnShutdown final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit ReleaseOnShutdown(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), Registrations(std::make_shared<ContextRegistrations>()) {}
  const std::shared_ptr<ContextRegistrations> Registrations;

 private:
  void shutdown() override {
    std::lock_guard lock(Registrations->Mutex);
    for (MySqlRegisteredSocket* registered : Registrations->Sockets) {
      if (registered->socket_) {
        registered->socket_->release();
        registered->socket_.reset();
      }
      registered->executor_ = {};
      registered->context_.store(nullptr, std::memory_order_relaxed);
    }
    Registrations->Sockets.clear();
  }
};

boost::asio::execution_context::id MySqlRegisteredSocket::ReleaseOnShutdown::id;

boost::asio::posix::stream_descriptor* MySqlRegisteredSocket::RegisterWith(
    const boost::asio::any_io_executor& executor, int fd) {
  if (registrations_) {
    std::lock_guard lock(registrations_->Mutex);
    if (socket_ && executor_ == executor) return &*socket_;
    UnregisterLocked();
  }
  registrations_.reset();
  ReleaseUnlisted();
  socket_.emplace(executor);
  boost::system::error_code error;
  socket_->assign(fd, error);
  if (error) {
    socket_.reset();
    return nullptr;
  }
  // After the descriptor's own service: services shut down newest first, so this one runs
  // before the reactor's.
  boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
  ReleaseOnShutdown& service = boost::asio::use_service<ReleaseOnShutdown>(context);
  std::lock_guard lock(service.Registrations->Mutex);
  registrations_ = service.Registrations;
  executor_ = executor;
  context_.store(&context, std::memory_order_relaxed);
  registrations_->Sockets.insert(this);
  return &*socket_;
}

void MySqlRegisteredSocket::Unregister() {
  if (registrations_) {
    {
      std::lock_guard lock(registrations_->Mutex);
      UnregisterLocked();
    }
    // Once its context is gone this may be the last owner of the list and of its mutex:
    // let go of it only after the mutex is unlocked.
    registrations_.reset();
  }
  ReleaseUnlisted();
}

void MySqlRegisteredSocket::UnregisterLocked() {
  if (socket_) {
    socket_->release();
    socket_.reset();
  }
  executor_ = {};
  context_.store(nullptr, std::memory_order_relaxed);
  registrations_->Sockets.erase(this);
}

void MySqlRegisteredSocket::ReleaseUnlisted() {
  if (socket_) {
    if (socket_->is_open()) socket_->release();
    socket_.reset();
  }
}

}  // namespace VantorServer
