/*
 * Keeps one duplicated socket descriptor registered with an Asio reactor across calls and replaces
 * it when the executor changes. Each registered object is listed in a set shared with a service of
 * its execution context, and the set's mutex orders the owner's calls against that service's
 * shutdown. Whichever comes first closes the copy, and the other then finds nothing left to close.
 */
#include "data/mysql/MySqlRegisteredSocket.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <unordered_set>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace VantorServer {

struct MySqlRegisteredSocket::ContextRegistrations {
  std::mutex Mutex;
  std::unordered_set<MySqlRegisteredSocket*> Sockets;
};

class MySqlRegisteredSocket::CloseOnShutdown final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit CloseOnShutdown(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), Registrations(std::make_shared<ContextRegistrations>()) {}
  const std::shared_ptr<ContextRegistrations> Registrations;

 private:
  // Each object keeps its shared pointer to this list, so a later Unregister still has a live
  // mutex to lock.
  void shutdown() override {
    std::lock_guard lock(Registrations->Mutex);
    for (MySqlRegisteredSocket* registered : Registrations->Sockets) {
      registered->socket_.reset();  // closes the copy
      registered->executor_ = {};
      registered->context_.store(nullptr, std::memory_order_relaxed);
    }
    Registrations->Sockets.clear();
  }
};

boost::asio::execution_context::id MySqlRegisteredSocket::CloseOnShutdown::id;

boost::asio::posix::stream_descriptor* MySqlRegisteredSocket::RegisterWith(
    const boost::asio::any_io_executor& executor, int fd) {
  if (registrations_) {
    std::lock_guard lock(registrations_->Mutex);
    if (socket_ && executor_ == executor) return &*socket_;
    // Reached when the executor differs, or when a shutdown has already emptied socket_; in that
    // case the erase finds nothing.
    UnregisterLocked();
  }
  registrations_.reset();
  CloseUnlisted();
  socket_.emplace(executor);
  if (!AssignCopy(*socket_, fd)) {
    socket_.reset();
    return nullptr;
  }
  // After the descriptor's own service: services shut down newest first, so this one runs
  // before the reactor's.
  boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
  CloseOnShutdown& service = boost::asio::use_service<CloseOnShutdown>(context);
  // Held while the fields are filled in, so a shutdown finds this object either fully listed or
  // not at all.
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
  CloseUnlisted();
}

void MySqlRegisteredSocket::UnregisterLocked() {
  socket_.reset();  // closes the copy
  executor_ = {};
  context_.store(nullptr, std::memory_order_relaxed);
  registrations_->Sockets.erase(this);
}

void MySqlRegisteredSocket::CloseUnlisted() { socket_.reset(); }

bool MySqlRegisteredSocket::AssignCopy(boost::asio::posix::stream_descriptor& descriptor, int fd) {
  // The copy is close-on-exec, so a program started by this process does not inherit the socket.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  boost::system::error_code error;
  descriptor.assign(copy, error);
  // The descriptor owns the copy only after a successful assign, so on an error it is closed here.
  if (error) {
    ::close(copy);
    return false;
  }
  return true;
}

}  // namespace VantorServer
