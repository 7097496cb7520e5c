#include "servers/BaseClient.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "host/Exception.h"
#include "host/RethrowFailure.h"
#include "host/StandardExceptions.h"
#include "servers/ListenAddress.h"

namespace VantorServer {

ClientConnection::ClientConnection(LoggerPtr logger, std::int64_t id)
    : logger_(std::move(logger)),
      id_(id),
      prefix_("Client[" + std::to_string(id_) + "]-> "),
      cancellation_(std::make_shared<CancellationSource>()) {}

// ---- Start ----------------------------------------------------------------------------------

void ClientConnection::AcceptConnection(boost::asio::ip::tcp::socket socket,
                                        std::shared_ptr<CancellationSource> listenerToken) {
  executor_ = socket.get_executor();
  // The worker pool's contexts; the one thread that runs it is this connection's thread.
  const auto* own = executor_.target<boost::asio::io_context::executor_type>();
  if (!own) throw InvalidOperationException("A game-client socket must belong to an io_context");
  ownExecutor_.emplace(*own);
  boost::system::error_code ignored;
  // Reads and writes are tried at once and waited for only when the socket has nothing.
  socket.non_blocking(true, ignored);
  remoteEndPoint_ = socket.remote_endpoint(ignored);
  {
    std::lock_guard lock(closeMutex_);
    socket_.emplace(std::move(socket));
    socketOpen_ = true;
  }
  heartbeatTimer_.emplace(executor_);
  readerTimer_.emplace(executor_);
  if (listenerToken) {
    listenerToken_ = std::move(listenerToken);
    std::weak_ptr<ClientConnection> weak = weak_from_this();
    listenerRegistration_ = listenerToken_->Register([weak] {
      if (auto self = weak.lock()) self->Dispose();
    });
  }
  StartProcessing(true);
  if (logger_->IsEnabled(LogLevel::Information)) {
    Log("Accepted Connection from " + remoteEndPoint_.address().to_string() + ":" +
            std::to_string(remoteEndPoint_.port()),
        LogLevel::Information);
  }
}

void ClientConnection::StartProcessing(bool keepAlive) {
  Self self = shared_from_this();
  if (cancellation_->IsCancellationRequested()) return;
  auto receiveEnded = [self](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        if (self->logger_->IsEnabled(LogLevel::Trace)) {
          self->Log("ClientConnector EXCEPTION: " + ExceptionMessage(e) + " " + ExceptionStackTrace(e),
                    LogLevel::Trace, e);
        }
      } catch (...) {
        self->Log("ClientConnector EXCEPTION: Unknown exception ", LogLevel::Trace);
      }
    }
    self->Dispose();
  };
  boost::asio::co_spawn(executor_, self->Process(), std::move(receiveEnded));
  if (keepAlive) {
    // The loop ends only by cancellation; anything else escaping it is a fault of ours.
    boost::asio::co_spawn(executor_, [self]() { return self->KeepAliveLoop(); }, RethrowFailure());
  }
}

// ---- Receive loop ---------------------------------------------------------------------------

boost::asio::awaitable<void> ClientConnection::Process() {
  Self self = shared_from_this();
  while (true) {
    if (!socket_ || !socket_->is_open()) {
      Log("Client connection lost?", LogLevel::Trace);
      break;
    }
    while (tasksInFlight_ >= kMaxTasksInFlight && socket_->is_open()) {
      // Woken by TaskEnded or CloseSocket, on this same thread, so the wake-up cannot come
      // between the test above and the wait.
      readerTimer_->expires_at(std::chrono::steady_clock::time_point::max());
      co_await readerTimer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    ReceivedBytes::Frames received;
    if (received_.HoldsLongFrame()) {
      auto [error] = co_await socket_->async_wait(boost::asio::ip::tcp::socket::wait_read,
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) throw boost::system::system_error(error);
      received = received_.ReadLongFrame(*socket_);
    } else {
      auto [error, n] = co_await socket_->async_read_some(received_.IdleReadTarget(),
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error == boost::asio::error::eof) break;
      if (error) throw boost::system::system_error(error);
      if (n == 0) break;
      received = received_.TakeIdleRead(*socket_, n);
    }
    // What did arrive is handed on before a close or failure seen behind it ends the loop.
    for (auto& frame : received.Complete) ReadPacket(std::move(frame));
    if (received.Error == boost::asio::error::eof) break;
    if (received.Error) throw boost::system::system_error(received.Error);
  }
  Log("Client connection lost exiting read loop", LogLevel::Trace);
}

// ---- Handler tasks --------------------------------------------------------------------------

void ClientConnection::Spawn(PacketType command, boost::asio::awaitable<void> handler) {
  ++tasksInFlight_;
  auto ended = [self = shared_from_this(), command](std::exception_ptr failure) {
    self->TaskEnded();
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      self->Log("Error handling " + ToString(command) + ", " + ExceptionMessage(e), LogLevel::Error);
    } catch (...) {
      self->Log("Error handling " + ToString(command) + ", unknown exception", LogLevel::Error);
    }
    self->Dispose();
  };
  boost::asio::co_spawn(executor_, std::move(handler), std::move(ended));
}

void ClientConnection::TaskEnded() {
  // Only the task that brings the count below the bound can find the receive loop waiting.
  if (--tasksInFlight_ == kMaxTasksInFlight - 1) readerTimer_->cancel();
}

// ---- Heartbeat loop -------------------------------------------------------------------------

const std::vector<std::uint8_t>& ClientConnection::HeartbeatFrame() {
  static const std::vector<std::uint8_t> frame = Packet::Create(PacketType::VANTOR_CLIENT_HEARTBEAT, 0).ReleaseData();
  return frame;
}

// Counted from the previous deadline, not from the moment the timer is set again, so that
// the time the thread takes to get round to it is not added to every period. A thread that
// fell behind by whole periods skips them rather than sending a burst of heartbeats.
std::chrono::steady_clock::time_point ClientConnection::NextHeartbeatDeadline(
    std::optional<std::chrono::steady_clock::time_point> previous) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (!previous) {
    const Clock::duration due = (now + heartbeatInterval_).time_since_epoch();
    const auto grains = (due + kHeartbeatGrain - Clock::duration(1)) / kHeartbeatGrain;
    return Clock::time_point(grains * kHeartbeatGrain);
  }
  Clock::time_point next = *previous + heartbeatInterval_;
  if (next <= now) next += ((now - next) / heartbeatInterval_ + 1) * heartbeatInterval_;
  return next;
}

boost::asio::awaitable<void> ClientConnection::KeepAliveLoop() {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (!cancellation_->IsCancellationRequested()) {
    Send(PacketType::VANTOR_CLIENT_HEARTBEAT, true);
    // A send that failed has ended the connection here, and its cancel of the timer came
    // before this wait: looked at again, or the loop would hold the connection until the next beat.
    if (cancellation_->IsCancellationRequested()) co_return;
    deadline = NextHeartbeatDeadline(deadline);
    heartbeatTimer_->expires_at(*deadline);
    auto [error] = co_await heartbeatTimer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return;  // cancelled: the connection has ended
  }
}

// ---- Sending --------------------------------------------------------------------------------

void ClientConnection::Send(PacketType command, bool log) {
  if (log && logger_->IsEnabled(LogLevel::Trace)) Log("Sending " + ToString(command), LogLevel::Trace);
  if (command == PacketType::VANTOR_CLIENT_HEARTBEAT && ownExecutor_ && ownExecutor_->running_in_this_thread()) {
    SendOnOwnThread(HeartbeatFrame());  // the hot path of a heartbeat reply: no copy
  } else if (command == PacketType::VANTOR_CLIENT_HEARTBEAT) {
    Send(HeartbeatFrame());
  } else {
    Send(Packet::Create(command, 0).ReleaseData());
  }
}

void ClientConnection::Send(std::vector<std::uint8_t> frame) {
  if (ownExecutor_ && !ownExecutor_->running_in_this_thread()) {
    Self self = shared_from_this();
    boost::asio::post(executor_, [self, frame = std::move(frame)] { self->SendOnOwnThread(frame); });
    return;
  }
  SendOnOwnThread(frame);
}

void ClientConnection::SendOnOwnThread(std::span<const std::uint8_t> frame) {
  if (IsDisposed() || !socket_ || !socket_->is_open()) {
    SendFailed("The operation was canceled.");
    return;
  }
  if (unsentFrames_.empty()) {
    // Nothing queued: hand the frame to the socket at once, as most replies fit its buffer.
    boost::system::error_code error;
    const std::size_t n = socket_->write_some(boost::asio::buffer(frame), error);
    if (!error && n == frame.size()) return;
    if (error && error != boost::asio::error::would_block && error != boost::asio::error::try_again) {
      SendFailed(error.message());
      return;
    }
    frontWritten_ = error ? 0 : n;
  } else if (unsent_ + frame.size() > kMaxUnsentBytes) {
    SendFailed("more than " + std::to_string(kMaxUnsentBytes) + " bytes are waiting to be sent");
    return;
  }
  unsent_ += frame.size();
  unsentFrames_.emplace_back(frame.begin(), frame.end());
  if (!writing_) {
    writing_ = true;
    Self self = shared_from_this();
    boost::asio::co_spawn(executor_, [self]() { return self->WriteQueued(); }, RethrowFailure());
  }
}

boost::asio::awaitable<void> ClientConnection::WriteQueued() {
  while (!unsentFrames_.empty()) {
    // References into a deque stay valid while other frames are appended behind it.
    const std::vector<std::uint8_t>& frame = unsentFrames_.front();
    auto [error, n] = co_await boost::asio::async_write(
        *socket_, boost::asio::buffer(frame.data() + frontWritten_, frame.size() - frontWritten_),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
      // The frames queued behind the failed one go with it, under one Error line: a peer
      // that stopped reading would otherwise bring one line per queued heartbeat.
      unsentFrames_.clear();
      unsent_ = 0;
      frontWritten_ = 0;
      writing_ = false;
      SendFailed(error.message());
      co_return;
    }
    unsent_ -= frame.size();
    frontWritten_ = 0;
    unsentFrames_.pop_front();
  }
  writing_ = false;
}

void ClientConnection::SendFailed(const std::string& reason) {
  Log("Error when trying to send to " + ListenAddress::Text(remoteEndPoint_) + ": " + reason, LogLevel::Error);
  Dispose();
}

// ---- Log ------------------------------------------------------------------------------------

void ClientConnection::Log(std::string_view message, LogLevel level) {
  if (!logger_->IsEnabled(level)) return;
  std::string text = prefix_;
  text += message;
  logger_->Log(level, text);
}

void ClientConnection::Log(std::string_view message, LogLevel level, const std::exception& argument) {
  if (!logger_->IsEnabled(level)) return;
  std::string text = prefix_;
  text += message;
  // Only a placeholder shows the argument; without one the text stands as it is.
  if (text.find_first_of("{}") != std::string::npos) {
    logger_->Log(level, text, ExceptionFullText(argument));
  } else {
    logger_->Log(level, text);
  }
}

// ---- Dispose --------------------------------------------------------------------------------

void ClientConnection::Dispose() {
  if (disposed_.exchange(true, std::memory_order_acq_rel)) return;
  cancellation_->Cancel();
  if (listenerToken_) listenerToken_->Unregister(listenerRegistration_);
  if (!ownExecutor_) return;  // never accepted
  if (ownExecutor_->running_in_this_thread()) {
    CloseSocket();
    return;
  }
  {
    // The peer and the waits of the owning thread see the end at once; the descriptor itself
    // is closed on the owning thread, which alone uses the socket object.
    std::lock_guard lock(closeMutex_);
    if (socketOpen_) ::shutdown(socket_->native_handle(), SHUT_RDWR);
  }
  if (Self self = weak_from_this().lock()) {
    boost::asio::post(executor_, [self] { self->CloseSocket(); });
  }
}

void ClientConnection::CloseSocket() {
  boost::system::error_code ignored;
  {
    std::lock_guard lock(closeMutex_);
    if (!socketOpen_) return;
    socketOpen_ = false;
    socket_->close(ignored);
  }
  if (heartbeatTimer_) heartbeatTimer_->cancel();
  if (readerTimer_) readerTimer_->cancel();
}

}  // namespace VantorServer
