// One accepted game-client TCP connection: its receive loop (frames cut by the size field and
// handed to the derived class in order), its heartbeat loop, the serialized writes and Dispose.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "host/Exception.h"
#include "host/RethrowFailure.h"
#include "host/StandardExceptions.h"
#include "host/ServiceProvider.h"
#include "host/logging/Logger.h"
#include "protocol/FrameCutter.h"
#include "protocol/Packet.h"
#include "servers/CancellationSource.h"
#include "servers/ListenAddress.h"

namespace VantorServer {

// TClass picks the connection counter (and, through the container, the logger's category).
//
// Threading: everything a connection does (both loops, the handlers the derived class starts,
// every write) runs on the one-thread io_context of its socket, so its state needs no lock;
// Dispose and Send may come from any thread and hand their work to that context.
template <class TClass>
class BaseClient : public IDisposable, public std::enable_shared_from_this<BaseClient<TClass>> {
 public:
  static constexpr std::size_t kReceiveBufferSize = 8192;
  static constexpr std::chrono::milliseconds kHeartbeatInterval{10000};
  // The first heartbeat deadline is rounded up to this grain, and every later one follows
  // its predecessor by the interval, so that the heartbeats of the many connections of one
  // thread fall due together: one wake-up of the thread sends a batch, instead of one wake-up
  // per connection (bench/IdleConnectionsBench measures the difference).
  static constexpr std::chrono::milliseconds kHeartbeatGrain{100};
  // Bytes that Send has accepted and the socket has not yet taken. A peer that stops reading
  // fills the kernel's send buffer first; once this much more waits, its connection is ended
  // instead of letting its replies pile up.
  static constexpr std::size_t kMaxUnsentBytes = 256 * 1024;
  // Tasks that the derived class has started for received frames and that have not ended.
  // At this many the receive loop reads no further until one ends: a peer that floods
  // requests is slowed down by TCP instead of piling up handlers without bound.
  static constexpr std::size_t kMaxTasksInFlight = 64;

  explicit BaseClient(LoggerPtr logger)
      : logger_(std::move(logger)),
        id_(connectionCounter_.fetch_add(1, std::memory_order_relaxed) + 1),
        prefix_("Client[" + std::to_string(id_) + "]-> "),
        cancellation_(std::make_shared<CancellationSource>()) {}
  BaseClient(const BaseClient&) = delete;
  BaseClient& operator=(const BaseClient&) = delete;
  ~BaseClient() override = default;

  // Takes over the accepted socket, registers on the listener's token and starts both loops
  // on the socket's own context.
  void AcceptConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<CancellationSource> listenerToken);

  // Writes one whole frame after the frames sent before it. Never fails its caller: a write
  // that fails logs "Error when trying to send to ..." and ends the connection. Completes
  // when the frame has been written or queued for the connection's writer.
  void Send(std::vector<std::uint8_t> frame);
  // The header-only packet of the command (header value 0); `log` writes "Sending <name>".
  void Send(PacketType command, bool log);
  template <ProtocolMessage T>
  void Send(PacketType command, const T& message) {
    if (logger_->IsEnabled(LogLevel::Trace)) Log("Sending " + ToString(command), LogLevel::Trace);
    Send(Packet::Create(command, message, 0).ReleaseData());
  }

  // "Client[<id>]-> " + message. With an argument the text is a message template whose
  // placeholders show the exception's full text; the entry carries no exception block.
  void Log(std::string_view message, LogLevel level);
  void Log(std::string_view message, LogLevel level, const std::exception& argument);

  // Ends the connection: cancels its source, closes its socket and stops its loops. Safe from
  // any thread, any number of times.
  void Dispose() override;

  std::int64_t Id() const { return id_; }
  const boost::asio::ip::tcp::endpoint& RemoteEndPoint() const { return remoteEndPoint_; }
  // Cancelled by Dispose: whoever must know that the connection has ended registers here.
  CancellationSource& Cancellation() { return *cancellation_; }
  bool IsDisposed() const { return disposed_.load(std::memory_order_acquire); }
  // Bytes queued and not yet written; for tests and benchmarks, on the connection's thread only.
  std::size_t UnsentBytes() const { return unsent_; }

 protected:
  // One frame, header included; called in stream order, each returning before the next.
  virtual void ReadPacket(std::vector<std::uint8_t> frame) = 0;

  const boost::asio::any_io_executor& Executor() const { return executor_; }
  const LoggerPtr& Logger() const { return logger_; }

  // For tests, before AcceptConnection: another period than kHeartbeatInterval.
  void SetHeartbeatInterval(std::chrono::milliseconds interval) { heartbeatInterval_ = interval; }
  // When the next heartbeat falls due; on the connection's thread only.
  std::chrono::steady_clock::time_point NextHeartbeatDue() const { return heartbeatTimer_->expiry(); }

  // Counted tasks (see kMaxTasksInFlight); both on the connection's thread.
  void TaskStarted() { ++tasksInFlight_; }
  void TaskEnded() {
    --tasksInFlight_;
    if (readerWaiting_ && tasksInFlight_ < kMaxTasksInFlight) readerTimer_->cancel();
  }

 private:
  using Self = std::shared_ptr<BaseClient>;

  void StartProcessing(bool keepAlive);
  boost::asio::awaitable<void> Process();
  boost::asio::awaitable<void> KeepAliveLoop();
  boost::asio::awaitable<void> WriteQueued();
  // Hands on the complete frames of the carried-over bytes, the `firstCount` bytes of
  // firstBytes_ and, when those filled their room, what else the socket holds up to the
  // buffer's size. False when the peer has closed.
  bool HandOnReceived(std::size_t firstCount, bool mayHoldMore);
  // For a frame longer than the buffer: reads into the carried-over bytes. None when nothing
  // could be read after all, 0 when the peer has closed.
  std::optional<std::size_t> ReadIntoCarry();
  void CutAndHandOn(std::span<const std::uint8_t> held);
  void SendOnOwnThread(std::span<const std::uint8_t> frame);
  void SendFailed(const std::string& reason);
  void CloseSocket();
  static const std::vector<std::uint8_t>& HeartbeatFrame();
  std::chrono::steady_clock::time_point NextHeartbeatDeadline(
      std::optional<std::chrono::steady_clock::time_point> previous) const;

  static inline std::atomic<std::int64_t> connectionCounter_{0};

  const LoggerPtr logger_;
  const std::int64_t id_;
  const std::string prefix_;
  const std::shared_ptr<CancellationSource> cancellation_;
  std::atomic<bool> disposed_{false};
  std::chrono::milliseconds heartbeatInterval_ = kHeartbeatInterval;

  // Set once by AcceptConnection, before the loops start.
  boost::asio::any_io_executor executor_;
  std::optional<boost::asio::io_context::executor_type> ownExecutor_;
  std::optional<boost::asio::ip::tcp::socket> socket_;
  std::optional<boost::asio::steady_timer> heartbeatTimer_;
  std::optional<boost::asio::steady_timer> readerTimer_;  // the receive loop's wait for room
  boost::asio::ip::tcp::endpoint remoteEndPoint_;
  std::shared_ptr<CancellationSource> listenerToken_;
  std::atomic<std::uint64_t> listenerRegistration_{0};

  // Guards socketOpen_ and the descriptor against the shutdown that Dispose makes from
  // another thread while the owning thread may be closing it.
  std::mutex closeMutex_;
  bool socketOpen_ = false;

  // Owning thread only.
  std::array<std::uint8_t, 64> firstBytes_;  // the pending read's target
  std::vector<std::uint8_t> carry_;  // bytes of an incomplete frame; empty while idle
  std::size_t pendingFrameLength_ = 0;
  std::deque<std::vector<std::uint8_t>> unsentFrames_;
  std::size_t frontWritten_ = 0;
  std::size_t unsent_ = 0;
  bool writing_ = false;
  std::size_t tasksInFlight_ = 0;
  bool readerWaiting_ = false;
};

// ---- Start ----------------------------------------------------------------------------------

template <class TClass>
void BaseClient<TClass>::AcceptConnection(boost::asio::ip::tcp::socket socket,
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
    std::weak_ptr<BaseClient> weak = this->weak_from_this();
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

template <class TClass>
void BaseClient<TClass>::StartProcessing(bool keepAlive) {
  Self self = this->shared_from_this();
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

template <class TClass>
boost::asio::awaitable<void> BaseClient<TClass>::Process() {
  Self self = this->shared_from_this();
  while (true) {
    if (!socket_ || !socket_->is_open()) {
      Log("Client connection lost?", LogLevel::Trace);
      break;
    }
    while (tasksInFlight_ >= kMaxTasksInFlight && socket_->is_open()) {
      // Woken by TaskEnded or CloseSocket, on this same thread, so the wake-up cannot come
      // between the test above and the wait.
      readerWaiting_ = true;
      readerTimer_->expires_at(std::chrono::steady_clock::time_point::max());
      co_await readerTimer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      readerWaiting_ = false;
    }
    if (pendingFrameLength_ > kReceiveBufferSize) {
      // A frame longer than the buffer grows the carried-over bytes until it is complete.
      auto [error] = co_await socket_->async_wait(boost::asio::ip::tcp::socket::wait_read,
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) throw boost::system::system_error(error);
      const std::optional<std::size_t> read = ReadIntoCarry();
      if (read && *read == 0) break;
      continue;
    }
    // An idle connection waits with a read into its few bytes of its own rather than with a
    // readiness wait: the reactor re-arms a readiness wait with a system call every time,
    // while a pending read costs nothing until the bytes come (a heartbeat every 10 s on each
    // of thousands of connections). The rest of what arrived is read in the same turn.
    const std::size_t room = std::min(firstBytes_.size(), kReceiveBufferSize - carry_.size());
    auto [error, n] = co_await socket_->async_read_some(boost::asio::buffer(firstBytes_.data(), room),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error == boost::asio::error::eof) break;
    if (error) throw boost::system::system_error(error);
    if (n == 0) break;
    if (!HandOnReceived(n, n == room)) break;
  }
  Log("Client connection lost exiting read loop", LogLevel::Trace);
}

template <class TClass>
bool BaseClient<TClass>::HandOnReceived(std::size_t firstCount, bool mayHoldMore) {
  // One buffer per thread: cutting and handing on finish before the thread serves another
  // connection, and frames are handed on as copies.
  thread_local std::array<std::uint8_t, kReceiveBufferSize> buffer;
  std::size_t held = carry_.size();
  std::copy(carry_.begin(), carry_.end(), buffer.begin());
  std::copy_n(firstBytes_.begin(), firstCount, buffer.begin() + static_cast<std::ptrdiff_t>(held));
  held += firstCount;
  boost::system::error_code error;
  if (mayHoldMore && held < buffer.size()) {
    const std::size_t n = socket_->read_some(boost::asio::buffer(buffer.data() + held, buffer.size() - held), error);
    if (!error) held += n;
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) error.clear();
  }
  // What did arrive is handed on before a close or failure seen behind it ends the loop.
  CutAndHandOn(std::span<const std::uint8_t>(buffer.data(), held));
  if (error == boost::asio::error::eof) return false;
  if (error) throw boost::system::system_error(error);
  return true;
}

template <class TClass>
std::optional<std::size_t> BaseClient<TClass>::ReadIntoCarry() {
  // Grown by at most one buffer a read: memory follows the bytes that really arrived, not
  // the length a peer claims.
  const std::size_t held = carry_.size();
  const std::size_t target = std::min(pendingFrameLength_, held + kReceiveBufferSize);
  carry_.resize(target);
  boost::system::error_code error;
  const std::size_t n = socket_->read_some(boost::asio::buffer(carry_.data() + held, target - held), error);
  carry_.resize(held + (error ? 0 : n));
  if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) return std::nullopt;
  if (error == boost::asio::error::eof) return 0;
  if (error) throw boost::system::system_error(error);
  if (n == 0) return 0;
  if (carry_.size() == pendingFrameLength_) {
    pendingFrameLength_ = 0;
    std::vector<std::uint8_t> frame;
    frame.swap(carry_);  // the buffer shrinks back: nothing is carried after the frame
    ReadPacket(std::move(frame));
  }
  return n;
}

template <class TClass>
void BaseClient<TClass>::CutAndHandOn(std::span<const std::uint8_t> held) {
  FrameCutter::Result cut = FrameCutter::Cut(held);
  // Kept before the frames are handed on: `held` may be the thread's buffer.
  const std::span<const std::uint8_t> rest = held.subspan(held.size() - cut.CarryOver - cut.Dropped, cut.CarryOver);
  if (rest.empty()) {
    std::vector<std::uint8_t>().swap(carry_);
  } else {
    std::vector<std::uint8_t>(rest.begin(), rest.end()).swap(carry_);
  }
  pendingFrameLength_ = cut.PendingFrameLength;
  for (auto& frame : cut.Frames) ReadPacket(std::move(frame));
}

// ---- Heartbeat loop -------------------------------------------------------------------------

template <class TClass>
const std::vector<std::uint8_t>& BaseClient<TClass>::HeartbeatFrame() {
  static const std::vector<std::uint8_t> frame = Packet::Create(PacketType::VANTOR_CLIENT_HEARTBEAT, 0).ReleaseData();
  return frame;
}

// Counted from the previous deadline, not from the moment the timer is set again, so that
// the time the thread takes to get round to it is not added to every period. A thread that
// fell behind by whole periods skips them rather than sending a burst of heartbeats.
template <class TClass>
std::chrono::steady_clock::time_point BaseClient<TClass>::NextHeartbeatDeadline(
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

template <class TClass>
boost::asio::awaitable<void> BaseClient<TClass>::KeepAliveLoop() {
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

template <class TClass>
void BaseClient<TClass>::Send(PacketType command, bool log) {
  if (log && logger_->IsEnabled(LogLevel::Trace)) Log("Sending " + ToString(command), LogLevel::Trace);
  if (command == PacketType::VANTOR_CLIENT_HEARTBEAT && ownExecutor_ && ownExecutor_->running_in_this_thread()) {
    SendOnOwnThread(HeartbeatFrame());  // the hot path of a heartbeat reply: no copy
  } else if (command == PacketType::VANTOR_CLIENT_HEARTBEAT) {
    Send(HeartbeatFrame());
  } else {
    Send(Packet::Create(command, 0).ReleaseData());
  }
}

template <class TClass>
void BaseClient<TClass>::Send(std::vector<std::uint8_t> frame) {
  if (ownExecutor_ && !ownExecutor_->running_in_this_thread()) {
    Self self = this->shared_from_this();
    boost::asio::post(executor_, [self, frame = std::move(frame)] { self->SendOnOwnThread(frame); });
    return;
  }
  SendOnOwnThread(frame);
}

template <class TClass>
void BaseClient<TClass>::SendOnOwnThread(std::span<const std::uint8_t> frame) {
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
    Self self = this->shared_from_this();
    boost::asio::co_spawn(executor_, [self]() { return self->WriteQueued(); }, RethrowFailure());
  }
}

template <class TClass>
boost::asio::awaitable<void> BaseClient<TClass>::WriteQueued() {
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

template <class TClass>
void BaseClient<TClass>::SendFailed(const std::string& reason) {
  Log("Error when trying to send to " + ListenAddress::Text(remoteEndPoint_) + ": " + reason, LogLevel::Error);
  Dispose();
}

// ---- Log ------------------------------------------------------------------------------------

template <class TClass>
void BaseClient<TClass>::Log(std::string_view message, LogLevel level) {
  if (!logger_->IsEnabled(level)) return;
  std::string text = prefix_;
  text += message;
  logger_->Log(level, text);
}

template <class TClass>
void BaseClient<TClass>::Log(std::string_view message, LogLevel level, const std::exception& argument) {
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

template <class TClass>
void BaseClient<TClass>::Dispose() {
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
  if (Self self = this->weak_from_this().lock()) {
    boost::asio::post(executor_, [self] { self->CloseSocket(); });
  }
}

template <class TClass>
void BaseClient<TClass>::CloseSocket() {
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
