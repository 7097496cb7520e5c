// One accepted game-client TCP connection: its receive loop (frames cut by the size field and
// handed to the derived class in order), its heartbeat loop, the handler tasks the derived
// class spawns, the serialized writes and Dispose. The bodies live in BaseClient.cpp; the
// template only numbers the connections of each derived class.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/ServiceProvider.h"
#include "host/logging/Logger.h"
#include "protocol/Packet.h"
#include "servers/CancellationSource.h"
#include "servers/ReceivedBytes.h"

namespace VantorServer {

// Threading: everything a connection does (both loops, the tasks the derived class spawns,
// every write) runs on the one-thread io_context of its socket, so its state needs no lock;
// Dispose and Send may come from any thread and hand their work to that context.
class ClientConnection : public IDisposable, public std::enable_shared_from_this<ClientConnection> {
 public:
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
  // Spawned tasks that have not ended. At this many the receive loop reads no further until
  // one ends: a peer that floods requests is slowed down by TCP instead of piling up handlers
  // without bound. The frames of a read already made are all handed on.
  static constexpr std::size_t kMaxTasksInFlight = 64;

  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;
  ~ClientConnection() override = default;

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
  ClientConnection(LoggerPtr logger, std::int64_t id);

  // One frame, header included; called in stream order, each returning before the next.
  virtual void ReadPacket(std::vector<std::uint8_t> frame) = 0;

  // Runs the handler of a received `command` as a task of its own on the connection's thread,
  // counted against kMaxTasksInFlight until it ends; the task keeps the connection alive. A
  // failure inside it logs "Error handling <command>, <message>" at Error and ends this
  // connection only.
  void Spawn(PacketType command, boost::asio::awaitable<void> handler);

  const boost::asio::any_io_executor& Executor() const { return executor_; }
  const LoggerPtr& Logger() const { return logger_; }

  // For tests, before AcceptConnection: another period than kHeartbeatInterval.
  void SetHeartbeatInterval(std::chrono::milliseconds interval) { heartbeatInterval_ = interval; }
  // When the next heartbeat falls due; on the connection's thread only.
  std::chrono::steady_clock::time_point NextHeartbeatDue() const { return heartbeatTimer_->expiry(); }

 private:
  using Self = std::shared_ptr<ClientConnection>;

  void StartProcessing(bool keepAlive);
  boost::asio::awaitable<void> Process();
  boost::asio::awaitable<void> KeepAliveLoop();
  boost::asio::awaitable<void> WriteQueued();
  void TaskEnded();
  void SendOnOwnThread(std::span<const std::uint8_t> frame);
  void SendFailed(const std::string& reason);
  void CloseSocket();
  static const std::vector<std::uint8_t>& HeartbeatFrame();
  std::chrono::steady_clock::time_point NextHeartbeatDeadline(
      std::optional<std::chrono::steady_clock::time_point> previous) const;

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
  ReceivedBytes received_;
  std::size_t tasksInFlight_ = 0;
  std::deque<std::vector<std::uint8_t>> unsentFrames_;
  std::size_t frontWritten_ = 0;
  std::size_t unsent_ = 0;
  bool writing_ = false;
};

// TClass, the derived class, picks the connection counter (and, through the container, the
// logger's category): the connections of each kind are numbered 1, 2, 3, ...
template <class TClass>
class BaseClient : public ClientConnection {
 public:
  explicit BaseClient(LoggerPtr logger)
      : ClientConnection(std::move(logger), connectionCounter_.fetch_add(1, std::memory_order_relaxed) + 1) {}

 private:
  static inline std::atomic<std::int64_t> connectionCounter_{0};
};

}  // namespace VantorServer
