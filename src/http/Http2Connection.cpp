#include "http/Http2Connection.h"

#include <nghttp2/nghttp2.h>

#include <array>
#include <optional>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <tuple>

#include "host/Exception.h"
#include "host/logging/LogScopeExecutor.h"
#include "http/Http2Session.h"
#include "http/RequestBodyException.h"
#include "http/RequestFailure.h"

namespace VantorServer::Http {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using IoResult = std::tuple<boost::system::error_code, std::size_t>;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// One read takes at most this much; a TLS record is never larger.
constexpr std::size_t kReadBufferSize = 16 * 1024;
// What the writer gathers from the session before one socket write. It also bounds what waits
// for a peer that does not read: while a write is outstanding nothing more is read from it.
constexpr std::size_t kWriteBatchSize = 64 * 1024;
// After the last frame the send side is shut and the peer's remaining bytes read away for at
// most this long, so that closing with unread input does not reset the connection and destroy
// our last frames in flight.
constexpr auto kLingerTime = std::chrono::seconds(1);

// The stream kinds a connection runs over, behind one small interface so that the connection's
// loops are compiled once.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buffer) = 0;
  virtual asio::awaitable<IoResult> Write(asio::const_buffer buffer) = 0;
  virtual asio::ip::tcp::socket& Socket() = 0;
  virtual bool Secure() const = 0;

  void ShutdownSend() {
    boost::system::error_code ignored;
    Socket().shutdown(asio::socket_base::shutdown_send, ignored);
  }
  // Ends every pending operation with operation_aborted.
  void Close() {
    boost::system::error_code ignored;
    Socket().close(ignored);
  }
};

template <class Stream>
class TransportOver final : public Transport {
 public:
  explicit TransportOver(Stream stream) : stream_(std::move(stream)) {}

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buffer) override {
    if constexpr (std::is_same_v<Stream, TcpStream>) {
      co_return co_await stream_.async_read_some(buffer, kAsTuple);
    } else {
      co_return co_await stream_.ReadSome(buffer);
    }
  }
  asio::awaitable<IoResult> Write(asio::const_buffer buffer) override {
    if constexpr (std::is_same_v<Stream, TcpStream>) {
      co_return co_await asio::async_write(stream_, buffer, kAsTuple);
    } else {
      co_return co_await stream_.Write(buffer);
    }
  }
  asio::ip::tcp::socket& Socket() override {
    if constexpr (std::is_same_v<Stream, TcpStream>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }
  bool Secure() const override { return !std::is_same_v<Stream, TcpStream>; }

 private:
  Stream stream_;
};

// A wake-up between coroutines of the connection's one executor: a Raise that comes before the
// Wait is kept, not lost.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor) : timer_(executor) {}

  asio::awaitable<void> Wait() {
    if (!raised_) {
      timer_.expires_at(Clock::time_point::max());
      co_await timer_.async_wait(kAsTuple);
    }
    raised_ = false;
  }
  void Raise() {
    raised_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool raised_ = false;
};

// A stream's body as its route reads it: waits on the connection's executor for the session
// to fill the upload.
class Http2Body final : public RequestBodySource {
 public:
  Http2Body(const asio::any_io_executor& executor, std::shared_ptr<Http2Session::Upload> upload)
      : upload_(std::move(upload)), changed_(executor) {
    upload_->changed = [this] { changed_.Raise(); };
  }
  ~Http2Body() { upload_->changed = nullptr; }
  Http2Body(const Http2Body&) = delete;
  Http2Body& operator=(const Http2Body&) = delete;

  bool TryReadRest(std::string& body) override {
    if (upload_->failureStatus != 0) throw RequestBodyException(upload_->failureStatus, upload_->failureText);
    if (!upload_->complete) return false;
    if (body.empty()) {
      body = std::move(upload_->received);
    } else {
      body.append(upload_->received);
    }
    upload_->received = std::string();
    return true;
  }

  asio::awaitable<void> ReadRest(std::string& body) override {
    while (!TryReadRest(body)) co_await changed_.Wait();
  }

 private:
  std::shared_ptr<Http2Session::Upload> upload_;
  Wakeup changed_;
};

}  // namespace

// The Asio side of a connection: a reader, a writer and a watchdog on the stream's executor
// around one Http2Session, and one task per request. Everything here runs on that one executor
// (an io_context run by one thread, or a strand); only Shutdown and Abort come from elsewhere,
// and they post. Request tasks hold it alive, so it is shared.
class Http2ConnectionIo : public std::enable_shared_from_this<Http2ConnectionIo> {
 public:
  Http2ConnectionIo(std::unique_ptr<Transport> transport, std::string received, Http2ConnectionOptions options)
      : transport_(std::move(transport)),
        executor_(transport_->Socket().get_executor()),
        options_(std::move(options)),
        session_(options_.limits),
        received_(std::move(received)),
        writeWanted_(executor_),
        writeDone_(executor_),
        watchdogTimer_(executor_) {
    boost::system::error_code ignored;
    // Frames are small and the writer already gathers them: waiting for more only adds delay.
    transport_->Socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    remote_ = ConnectionEndpoints::Of(transport_->Socket(), options_.endpoints).remote;
    const auto& limits = options_.limits;
    const auto shortest = std::min({limits.keepAliveTimeout, limits.requestHeadersTimeout,
                                    limits.minDataRateGracePeriod, limits.shutdownGracePeriod});
    tick_ = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(5), std::chrono::seconds(1));
  }

  const asio::any_io_executor& Executor() const { return executor_; }

  asio::awaitable<void> Run() {
    using namespace asio::experimental::awaitable_operators;
    if (!received_.empty()) {
      Feed(received_);
      received_ = std::string();
    }
    try {
      co_await (ReadLoop() && WriteLoop() && Watchdog());
    } catch (const boost::system::system_error& failure) {
      // The caller cancelled Run: a way to end the connection like Abort, not a failure.
      if (failure.code() != asio::error::operation_aborted) {
        Log(LogLevel::Error, "HTTP/2 connection {ConnectionId} failed: {Reason}", options_.connectionId,
            failure.code().message());
      }
      Close();
    } catch (const std::exception& failure) {
      // Only our own side can get here (out of memory); the peer's doings end in the loops.
      Log(LogLevel::Error, "HTTP/2 connection {ConnectionId} failed: {Reason}", options_.connectionId,
          failure.what());
      Close();
    }
  }

  void BeginShutdown() {
    if (state_ != State::Open || shutdownDeadline_) return;
    shutdownDeadline_ = Clock::now() + options_.limits.shutdownGracePeriod;
    session_.SubmitShutdown();
    writeWanted_.Raise();
  }

  void Close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    // Handlers that wait for a body must not wait for ever.
    session_.AbandonUploads();
    transport_->Close();
    writeWanted_.Raise();
    writeDone_.Raise();
    watchdogTimer_.cancel();
  }

 private:
  enum class State { Open, Draining, Closed };

  template <class... A>
  void Log(LogLevel level, std::string_view messageTemplate, const A&... args) {
    if (options_.logger) options_.logger->Log(level, messageTemplate, args...);
  }

  // ---- reading ------------------------------------------------------------------------------

  asio::awaitable<void> ReadLoop() {
    std::array<char, kReadBufferSize> buffer;
    while (state_ != State::Closed) {
      while (writeInFlight_ && state_ == State::Open) co_await writeDone_.Wait();
      if (state_ == State::Closed) break;
      const auto [error, size] = co_await transport_->ReadSome(asio::buffer(buffer));
      if (error) {
        if (state_ == State::Open) {
          Log(LogLevel::Debug, "HTTP/2 connection {ConnectionId} closed by the peer: {Reason}", options_.connectionId,
              error.message());
        }
        Close();
        break;
      }
      Feed(std::string_view(buffer.data(), size));
    }
  }

  void Feed(std::string_view bytes) {
    // Once the session wants no more (GOAWAY sent, draining), the peer's bytes are read away.
    if (state_ != State::Open || !session_.WantRead()) return;
    if (!session_.Receive(bytes)) {
      // Not an HTTP/2 peer at all: it would not understand a GOAWAY.
      if (session_.LastFailure() == Http2Session::Failure::BadPreface) {
        LogSessionFailure();
        Close();
        return;
      }
    }
    StartRequests();
    // SETTINGS and PING acknowledgements, WINDOW_UPDATE for the data just consumed.
    writeWanted_.Raise();
  }

  // ---- requests -----------------------------------------------------------------------------

  void StartRequests() {
    for (auto& ready : session_.TakeReadyRequests()) {
      HttpRequest& request = ready.request;
      request.secure = transport_->Secure();
      request.remote = remote_;
      request.connectionId = options_.connectionId;
      request.requestId = options_.nextRequestId ? options_.nextRequestId() : ++localRequestIds_;
      auto task = HandleRequest(shared_from_this(), ready.streamId, std::move(request), std::move(ready.upload));
      auto completion = [self = shared_from_this()](std::exception_ptr failure) {
        if (failure) self->Log(LogLevel::Error, "HTTP/2 request task of connection {ConnectionId} failed",
                               self->options_.connectionId);
      };
      SpawnWithLogScopes(executor_, std::move(task), std::move(completion));
    }
  }

  // `self` keeps the connection alive for the task: the answer may come after the connection
  // has ended, and is then dropped.
  asio::awaitable<void> HandleRequest([[maybe_unused]] std::shared_ptr<Http2ConnectionIo> self, std::int32_t streamId,
                                      HttpRequest request, std::shared_ptr<Http2Session::Upload> upload) {
    std::optional<Http2Body> body;
    if (upload) {
      body.emplace(executor_, std::move(upload));
      request.bodySource = &*body;
    }
    // The dispatcher answers its own failures and logs them; this is the last line of defence.
    HttpResponse response = co_await AnswerFailures([&] { return options_.dispatcher(request); },
                                                    [&](const std::exception_ptr& failure, HttpResponse&) {
                                                      TellFailure(failure, request.requestId);
                                                    });
    // The stream is looked up by id: the client may have reset it meanwhile.
    session_.SubmitResponse(streamId, std::move(response));
    if (state_ == State::Open) writeWanted_.Raise();
  }

  void TellFailure(const std::exception_ptr& failure, std::uint64_t requestId) {
    try {
      std::rethrow_exception(failure);
    } catch (const HttpStatusException&) {
      // Carries its answer: not a failure of the server.
    } catch (const std::exception& known) {
      Log(LogLevel::Error, "Request {RequestId} on HTTP/2 connection {ConnectionId} failed: {Reason}", requestId,
          options_.connectionId, ExceptionMessage(known));
    } catch (...) {
      Log(LogLevel::Error, "Request {RequestId} on HTTP/2 connection {ConnectionId} failed", requestId,
          options_.connectionId);
    }
  }

  // ---- writing ------------------------------------------------------------------------------

  asio::awaitable<void> WriteLoop() {
    while (state_ == State::Open) {
      session_.Send(pending_, kWriteBatchSize);
      if (pending_.empty()) {
        if (!session_.WantRead() && !session_.WantWrite()) break;
        co_await writeWanted_.Wait();
        continue;
      }
      writeInFlight_ = true;
      writeStarted_ = Clock::now();
      const auto [error, size] = co_await transport_->Write(asio::buffer(pending_));
      writeInFlight_ = false;
      writeDone_.Raise();
      if (error) {
        Close();
        co_return;
      }
      pending_.clear();
    }
    if (state_ == State::Open) StartDraining();
  }

  // What nghttp2 or our flood limits found wrong with the peer, once.
  void LogSessionFailure() {
    if (failureLogged_ || !session_.EndedWithError()) return;
    failureLogged_ = true;
    Log(LogLevel::Debug, "HTTP/2 connection {ConnectionId} ended: {Reason}", options_.connectionId,
        session_.FailureText());
  }

  void StartDraining() {
    LogSessionFailure();
    state_ = State::Draining;
    drainDeadline_ = Clock::now() + kLingerTime;
    transport_->ShutdownSend();
    pending_ = std::string();
    watchdogTimer_.cancel();  // to wait for the drain deadline instead
  }

  // ---- time limits --------------------------------------------------------------------------

  asio::awaitable<void> Watchdog() {
    while (state_ != State::Closed) {
      if (state_ == State::Draining) {
        watchdogTimer_.expires_at(drainDeadline_);
      } else {
        watchdogTimer_.expires_after(tick_);
      }
      co_await watchdogTimer_.async_wait(kAsTuple);
      if (state_ == State::Closed) break;
      CheckTimeLimits(Clock::now());
    }
  }

  void CheckTimeLimits(Clock::time_point now) {
    const auto& limits = options_.limits;
    if (state_ == State::Draining) {
      if (now >= drainDeadline_) Close();
      return;
    }
    if (shutdownDeadline_ && now >= *shutdownDeadline_) {
      Log(LogLevel::Debug, "HTTP/2 connection {ConnectionId} closed: requests still running at the end of the grace period",
          options_.connectionId);
      Close();
      return;
    }
    // A peer that stops reading holds our memory and a stream slot; the idle limit bounds it.
    if (writeInFlight_ && now - writeStarted_ >= limits.keepAliveTimeout) {
      Log(LogLevel::Debug, "HTTP/2 connection {ConnectionId} closed: the peer reads nothing", options_.connectionId);
      Close();
      return;
    }
    if (terminated_) return;
    if (const auto since = session_.HeadersPendingSince(); since && now - *since >= limits.requestHeadersTimeout) {
      Log(LogLevel::Debug, "HTTP/2 connection {ConnectionId} closed: request headers too slow", options_.connectionId);
      Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      return;
    }
    // Also a peer that keeps its flow-control window shut: our answers wait in memory and
    // hold their stream slots for as long as it likes.
    if (!writeInFlight_ && session_.AwaitsOnlyThePeer() &&
        now - session_.LastStreamActivity() >= limits.keepAliveTimeout) {
      if (session_.Idle()) {
        Log(LogLevel::Debug, "HTTP/2 connection {ConnectionId} closed: idle", options_.connectionId);
      } else {
        Log(LogLevel::Debug, "HTTP/2 connection {ConnectionId} closed: the peer takes no more of its answers",
            options_.connectionId);
      }
      Terminate(NGHTTP2_NO_ERROR);
      return;
    }
    if (session_.TakesAnswersTooSlowly(now)) {
      Log(LogLevel::Debug, "HTTP/2 connection {ConnectionId} closed: the peer takes its answers too slowly",
          options_.connectionId);
      Terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      return;
    }
    if (session_.ResetSlowUploads(now)) writeWanted_.Raise();
  }

  // The time limits end the connection; they have said why already.
  void Terminate(std::uint32_t errorCode) {
    terminated_ = true;
    failureLogged_ = true;
    session_.Terminate(errorCode);
    writeWanted_.Raise();
  }

  std::unique_ptr<Transport> transport_;
  asio::any_io_executor executor_;
  Http2ConnectionOptions options_;
  Http2Session session_;
  std::string received_;
  asio::ip::tcp::endpoint remote_;
  State state_ = State::Open;
  std::string pending_;  // the bytes of the one outstanding write
  bool writeInFlight_ = false;
  Clock::time_point writeStarted_;
  Wakeup writeWanted_;
  Wakeup writeDone_;
  asio::steady_timer watchdogTimer_;
  std::chrono::milliseconds tick_{1000};
  Clock::time_point drainDeadline_;
  std::optional<Clock::time_point> shutdownDeadline_;
  bool terminated_ = false;
  bool failureLogged_ = false;
  std::uint64_t localRequestIds_ = 0;
};

struct Http2Connection::Impl {
  std::shared_ptr<Http2ConnectionIo> io;
};

Http2Connection::Http2Connection(TcpStream stream, std::string received, Http2ConnectionOptions options)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<Http2ConnectionIo>(
          std::make_unique<TransportOver<TcpStream>>(std::move(stream)), std::move(received),
          std::move(options))})) {}

Http2Connection::Http2Connection(TlsStream stream, std::string received, Http2ConnectionOptions options)
    : impl_(std::make_unique<Impl>(Impl{std::make_shared<Http2ConnectionIo>(
          std::make_unique<TransportOver<TlsStream>>(std::move(stream)), std::move(received),
          std::move(options))})) {}

Http2Connection::~Http2Connection() = default;

asio::awaitable<void> Http2Connection::Run() {
  // Held here, so that destroying this object while Run is suspended is harmless.
  const std::shared_ptr<Http2ConnectionIo> io = impl_->io;
  co_await io->Run();
}

void Http2Connection::Shutdown() {
  const std::shared_ptr<Http2ConnectionIo> io = impl_->io;
  asio::post(io->Executor(), [io] { io->BeginShutdown(); });
}

void Http2Connection::Abort() {
  const std::shared_ptr<Http2ConnectionIo> io = impl_->io;
  asio::post(io->Executor(), [io] { io->Close(); });
}

}  // namespace VantorServer::Http
