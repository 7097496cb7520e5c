// A connection's socket registered with one executor's reactor and left registered between
// statements, so that a statement on the same executor needs no registration of its own.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace VantorServer {

// Registering the socket for every statement instead (with a removal after it) costs a
// registration and a removal of the reactor's, and lets connections wander between threads:
// in the login benchmark that took about 14% more of this process's CPU per login, at the
// same rate (the database sets the rate).
//
// A pooled connection may outlive the io_context it last ran on (pools live for the
// process), and Asio's descriptor must never be touched once its reactor is gone: each
// io_context has a service that takes every socket still registered with it off when the
// context shuts down, before the reactor does.
//
// The reactor is given a copy of the library's descriptor (dup), never the library's own:
// the library closes its socket whenever the connection fails, in the middle of a call, and
// its descriptor number can then go at once to a new connection of another thread, one
// registered with the same reactor. Removing a registration by that number afterwards took
// the new connection's registration away, and that connection was never read again. The
// copy's number stays ours until we close it, and closing it leaves the library's socket
// alone. One thread uses an instance at a time (the connection's).
class MySqlRegisteredSocket {
 public:
  MySqlRegisteredSocket() = default;
  MySqlRegisteredSocket(const MySqlRegisteredSocket&) = delete;
  MySqlRegisteredSocket& operator=(const MySqlRegisteredSocket&) = delete;
  ~MySqlRegisteredSocket() { Unregister(); }

  // The socket `fd` as `executor`'s reactor knows it: the registered one when it was made for
  // that same executor, else a new registration (the old one ended). Null when the
  // socket cannot be registered.
  boost::asio::posix::stream_descriptor* RegisterWith(const boost::asio::any_io_executor& executor, int fd);

  // The context whose reactor has the socket, or null; only compared, never followed (the
  // pool reads it while choosing among idle connections).
  const boost::asio::execution_context* RegisteredContext() const {
    return context_.load(std::memory_order_relaxed);
  }

  // Takes the socket from its reactor; the next statement registers it again.
  void Unregister();

  // Gives `descriptor` a copy of `fd` (the library keeps `fd`); false when none could be made.
  static bool AssignCopy(boost::asio::posix::stream_descriptor& descriptor, int fd);

 private:
  // The sockets registered with one context, shared with its shutdown service, which may be
  // gone before a connection lets go of its socket.
  struct ContextRegistrations;
  class CloseOnShutdown;

  // Under registrations_->Mutex.
  void UnregisterLocked();
  // A descriptor that never got onto a context's list.
  void CloseUnlisted();

  std::shared_ptr<ContextRegistrations> registrations_;
  boost::asio::any_io_executor executor_;
  // executor_'s context, readable without the registrations' lock.
  std::atomic<const boost::asio::execution_context*> context_{nullptr};
  std::optional<boost::asio::posix::stream_descriptor> socket_;
};

}  // namespace VantorServer
