#include "data/redis/RedisConnection.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "data/redis/RedisException.h"
#include "host/CrashHandler.h"

namespace VantorServer {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A failed connect is retried after these pauses, doubling up to the cap, so that a server
// that restarts is found again within about a second without hammering one that stays down.
constexpr std::chrono::milliseconds kFirstRetryDelay{100};
constexpr std::chrono::milliseconds kMaxRetryDelay{1000};

std::string Milliseconds(std::chrono::milliseconds value) { return std::to_string(value.count()) + " ms"; }

// A server that vanished without closing the connection (power loss, a cut cable) shows up
// only through keep-alive probes: idle for `seconds`, then three probes a third of that apart.
// Best effort: a socket that refuses the options simply goes without.
void EnableKeepAlive(int fd, int seconds) {
  int on = 1;
  int interval = std::max(1, seconds / 3);
  int count = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof(seconds));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

}  // namespace

class RedisConnection::Impl {
 public:
  Impl(RedisConfiguration configuration, int database, LoggerPtr logger);
  ~Impl();

  void Start();
  void Submit(std::string key, GetHandler handler);
  const RedisConfiguration& Configuration() const { return configuration_; }

 private:
  // A command that has a caller waiting: its deadline is fixed when it is submitted.
  struct Command {
    std::string Key;
    GetHandler Handler;
    Clock::time_point Deadline;
  };
  struct InFlight {
    GetHandler Handler;
    Clock::time_point Deadline;
  };

  // One hiredis async context, from connect to free. hiredis calls back through ev.data and
  // data; the Asio waits hold the link alive, so that a wait that completes after hiredis
  // freed its context finds the link and sees that it is closed.
  struct Link : std::enable_shared_from_this<Link> {
    Impl* Owner = nullptr;
    redisAsyncContext* Context = nullptr;  // none once hiredis has freed it
    std::optional<asio::posix::stream_descriptor> Descriptor;
    std::string EndPoint;
    bool Reading = false, Writing = false, ReadArmed = false, WriteArmed = false;
    bool Finished = false;         // LinkFailed has run for it
    std::string HandshakeError;    // the first error answer of AUTH/SELECT
    std::string Failure;           // why its pending commands fail, set before it is freed
    std::deque<InFlight> Pending;  // commands sent, in the order their answers come

    void ArmRead();
    void ArmWrite();
    std::string FailureText(const redisAsyncContext* context) const;
  };

  enum class State { Connecting, Ready, Waiting, Stopped };

  // hiredis event hooks and callbacks (plain functions: hiredis is a C library).
  static void AddRead(void* data);
  static void DelRead(void* data);
  static void AddWrite(void* data);
  static void DelWrite(void* data);
  static void Cleanup(void* data);
  static void OnConnect(const redisAsyncContext* context, int status);
  static void OnDisconnect(const redisAsyncContext* context, int status);
  static void OnHandshakeReply(redisAsyncContext* context, void* reply, void* data);
  static void OnSelectReply(redisAsyncContext* context, void* reply, void* data);
  static void OnGetReply(redisAsyncContext* context, void* reply, void* data);

  void Drain();
  void Send(Command command);
  void StartAttempt();
  void ConnectEndPoint();
  void EndPointFailed(std::string reason);
  void AttemptFailed();
  void LinkReady(const std::shared_ptr<Link>& link);
  void LinkFailed(std::shared_ptr<Link> link, std::string reason);
  void PostLinkFailed(Link* link, std::string reason);
  void ArmSweep();
  void Sweep();
  void Shutdown();

  void Complete(GetHandler handler, std::exception_ptr error, std::optional<std::string> value);
  void Fail(GetHandler handler, const std::string& message) {
    Complete(std::move(handler), std::make_exception_ptr(RedisException(message)), std::nullopt);
  }

  const RedisConfiguration configuration_;
  const std::string selectDatabase_;
  const LoggerPtr logger_;

  // Declared before everything that holds Asio objects, so that it is destroyed last.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;

  // Filled by any thread, emptied by the I/O thread.
  std::mutex incomingMutex_;
  std::vector<Command> incoming_;
  bool drainPosted_ = false;

  // Everything below belongs to the I/O thread.
  State state_ = State::Connecting;
  std::shared_ptr<Link> link_;
  std::deque<Command> waiting_;  // submitted while no link is ready
  std::size_t endPointIndex_ = 0;
  std::vector<std::string> attemptErrors_;
  std::string lastConnectError_;
  std::chrono::milliseconds retryDelay_ = kFirstRetryDelay;
  bool outageLogged_ = false;
  bool everConnected_ = false;
  asio::steady_timer connectTimer_{io_};
  asio::steady_timer retryTimer_{io_};
  asio::steady_timer sweepTimer_{io_};
  bool sweepArmed_ = false;
  std::vector<Command> draining_;

  // The outcome of the first attempt, for the constructor.
  std::promise<void> firstAttempt_;
  bool firstAttemptOpen_ = true;

 public:
  std::future<void> FirstAttempt() { return firstAttempt_.get_future(); }
};

RedisConnection::Impl::Impl(RedisConfiguration configuration, int database, LoggerPtr logger)
    : configuration_(std::move(configuration)), selectDatabase_(std::to_string(database)), logger_(std::move(logger)) {}

RedisConnection::Impl::~Impl() {
  if (!thread_.joinable()) return;
  asio::post(io_, [this] { Shutdown(); });
  thread_.join();
  // Commands submitted while the service was being destroyed: nobody can answer them now.
  std::vector<Command> late;
  {
    std::lock_guard lock(incomingMutex_);
    late.swap(incoming_);
  }
  for (Command& command : late) Fail(std::move(command.Handler), "The Redis connection has been closed");
}

void RedisConnection::Impl::Start() {
  thread_ = std::thread([this] {
    // Handlers catch what they expect; anything else is a fault that ends the process.
    try {
      io_.run();
    } catch (const std::exception& e) {
      CrashHandler::FailFast(e);
    } catch (...) {
      CrashHandler::FailFast(std::current_exception());
    }
  });
  asio::post(io_, [this] { StartAttempt(); });
}

// --- commands -----------------------------------------------------------------------------------

void RedisConnection::Impl::Submit(std::string key, GetHandler handler) {
  const Clock::time_point deadline = Clock::now() + configuration_.SyncTimeout;
  bool post = false;
  {
    std::lock_guard lock(incomingMutex_);
    incoming_.push_back(Command{std::move(key), std::move(handler), deadline});
    post = !drainPosted_;
    drainPosted_ = true;
  }
  // One wake-up of the I/O thread carries every command submitted until it runs.
  if (post) asio::post(io_, [this] { Drain(); });
}

void RedisConnection::Impl::Drain() {
  {
    std::lock_guard lock(incomingMutex_);
    draining_.swap(incoming_);
    drainPosted_ = false;
  }
  for (Command& command : draining_) {
    if (state_ == State::Ready) {
      Send(std::move(command));
    } else if (state_ == State::Stopped) {
      Fail(std::move(command.Handler), "The Redis connection has been closed");
    } else {
      waiting_.push_back(std::move(command));
    }
  }
  draining_.clear();
  ArmSweep();
}

void RedisConnection::Impl::Send(Command command) {
  // hiredis may have dropped the link already while the news of it is still queued: the
  // command then waits for the next link like any other.
  if (link_->Context == nullptr) {
    waiting_.push_back(std::move(command));
    return;
  }
  const char* argv[] = {"GET", command.Key.data()};
  const std::size_t lengths[] = {3, command.Key.size()};
  if (redisAsyncCommandArgv(link_->Context, &OnGetReply, link_.get(), 2, argv, lengths) != REDIS_OK) {
    waiting_.push_back(std::move(command));
    return;
  }
  link_->Pending.push_back(InFlight{std::move(command.Handler), command.Deadline});
}

void RedisConnection::Impl::OnGetReply(redisAsyncContext* context, void* reply, void* data) {
  Link* link = static_cast<Link*>(data);
  InFlight command = std::move(link->Pending.front());
  link->Pending.pop_front();
  Impl* self = link->Owner;
  const auto* answer = static_cast<const redisReply*>(reply);
  if (answer == nullptr) {
    self->Fail(std::move(command.Handler), link->FailureText(context));
  } else if (answer->type == REDIS_REPLY_STRING) {
    self->Complete(std::move(command.Handler), nullptr, std::string(answer->str, answer->len));
  } else if (answer->type == REDIS_REPLY_NIL) {
    self->Complete(std::move(command.Handler), nullptr, std::nullopt);
  } else if (answer->type == REDIS_REPLY_ERROR) {
    self->Fail(std::move(command.Handler), std::string(answer->str, answer->len));
  } else {
    self->Fail(std::move(command.Handler),
               "Unexpected answer of type " + std::to_string(answer->type) + " from Redis to GET");
  }
}

void RedisConnection::Impl::Complete(GetHandler handler, std::exception_ptr error, std::optional<std::string> value) {
  // The caller resumes on its own executor, never on the I/O thread, which must keep
  // reading for everybody.
  auto executor = asio::get_associated_executor(handler, io_.get_executor());
  asio::dispatch(executor,
                 [handler = std::move(handler), error = std::move(error), value = std::move(value)]() mutable {
                   std::move(handler)(std::move(error), std::move(value));
                 });
}

// --- time-outs ----------------------------------------------------------------------------------

// Commands share one time-out and are queued in submission order, so the earliest deadline
// is always at the front of a queue: one timer serves them all.
void RedisConnection::Impl::ArmSweep() {
  if (sweepArmed_ || state_ == State::Stopped) return;
  std::optional<Clock::time_point> next;
  if (!waiting_.empty()) next = waiting_.front().Deadline;
  if (link_ && !link_->Pending.empty()) {
    next = next ? std::min(*next, link_->Pending.front().Deadline) : link_->Pending.front().Deadline;
  }
  if (!next) return;
  sweepArmed_ = true;
  sweepTimer_.expires_at(*next);
  sweepTimer_.async_wait([this](boost::system::error_code) {
    sweepArmed_ = false;
    Sweep();
  });
}

void RedisConnection::Impl::Sweep() {
  if (state_ == State::Stopped) return;
  const Clock::time_point now = Clock::now();
  while (!waiting_.empty() && waiting_.front().Deadline <= now) {
    Command command = std::move(waiting_.front());
    waiting_.pop_front();
    const std::string why = lastConnectError_.empty()
                                ? "still connecting to " + configuration_.EndPoints[endPointIndex_].ToString()
                                : lastConnectError_;
    Fail(std::move(command.Handler),
         "No connection to Redis within " + Milliseconds(configuration_.SyncTimeout) + ": " + why);
  }
  // Answers come in order, so nothing sent later can be answered before the oldest command:
  // when that one has waited the whole time-out, the link is dropped as dead and everything
  // on it fails. This also bounds what piles up behind a server that stopped reading.
  if (link_ && state_ == State::Ready && !link_->Pending.empty() && link_->Pending.front().Deadline <= now) {
    LinkFailed(link_, "the server did not answer within " + Milliseconds(configuration_.SyncTimeout));
  }
  ArmSweep();
}

// --- connecting ---------------------------------------------------------------------------------

void RedisConnection::Impl::StartAttempt() {
  if (state_ == State::Stopped) return;
  state_ = State::Connecting;
  endPointIndex_ = 0;
  attemptErrors_.clear();
  ConnectEndPoint();
}

void RedisConnection::Impl::ConnectEndPoint() {
  const RedisConfiguration::EndPoint& endPoint = configuration_.EndPoints[endPointIndex_];
  // Starts a non-blocking connect; only resolving the name blocks, on this thread.
  redisAsyncContext* context = redisAsyncConnect(endPoint.Host.c_str(), endPoint.Port);
  if (context == nullptr) {
    EndPointFailed("out of memory");
    return;
  }
  if (context->c.err != 0) {
    std::string reason = context->c.errstr;
    redisAsyncFree(context);
    EndPointFailed(std::move(reason));
    return;
  }

  auto link = std::make_shared<Link>();
  link->Owner = this;
  link->Context = context;
  link->EndPoint = endPoint.ToString();
  link->Descriptor.emplace(io_, context->c.fd);
  context->data = link.get();
  context->ev.data = link.get();
  context->ev.addRead = &AddRead;
  context->ev.delRead = &DelRead;
  context->ev.addWrite = &AddWrite;
  context->ev.delWrite = &DelWrite;
  context->ev.cleanup = &Cleanup;
  redisAsyncSetConnectCallback(context, &OnConnect);
  redisAsyncSetDisconnectCallback(context, &OnDisconnect);
  if (configuration_.KeepAlive.count() > 0) {
    EnableKeepAlive(context->c.fd, static_cast<int>(configuration_.KeepAlive.count()));
  }
  link_ = link;

  // The handshake is queued at once: hiredis finishes the connect when it first writes.
  if (configuration_.Password) {
    std::vector<const char*> argv{"AUTH"};
    std::vector<std::size_t> lengths{4};
    if (configuration_.User) {
      argv.push_back(configuration_.User->data());
      lengths.push_back(configuration_.User->size());
    }
    argv.push_back(configuration_.Password->data());
    lengths.push_back(configuration_.Password->size());
    redisAsyncCommandArgv(context, &OnHandshakeReply, link.get(), static_cast<int>(argv.size()), argv.data(),
                          lengths.data());
  }
  const char* select[] = {"SELECT", selectDatabase_.c_str()};
  const std::size_t selectLengths[] = {6, selectDatabase_.size()};
  redisAsyncCommandArgv(context, &OnSelectReply, link.get(), 2, select, selectLengths);

  connectTimer_.expires_after(configuration_.ConnectTimeout);
  connectTimer_.async_wait([this, link](boost::system::error_code error) {
    if (error || link != link_ || state_ != State::Connecting) return;
    LinkFailed(link, "no answer within " + Milliseconds(configuration_.ConnectTimeout));
  });
}

void RedisConnection::Impl::OnConnect(const redisAsyncContext* context, int status) {
  if (status == REDIS_OK) return;  // the handshake answers decide
  auto* link = static_cast<Link*>(context->data);
  link->Owner->PostLinkFailed(link, context->c.errstr);
}

void RedisConnection::Impl::OnDisconnect(const redisAsyncContext* context, int status) {
  auto* link = static_cast<Link*>(context->data);
  link->Owner->PostLinkFailed(link, status == REDIS_OK ? "the connection was closed" : context->c.errstr);
}

void RedisConnection::Impl::OnHandshakeReply(redisAsyncContext*, void* reply, void* data) {
  auto* link = static_cast<Link*>(data);
  const auto* answer = static_cast<const redisReply*>(reply);
  if (answer != nullptr && answer->type == REDIS_REPLY_ERROR && link->HandshakeError.empty()) {
    link->HandshakeError = std::string(answer->str, answer->len);
  }
}

void RedisConnection::Impl::OnSelectReply(redisAsyncContext*, void* reply, void* data) {
  auto* link = static_cast<Link*>(data);
  const auto* answer = static_cast<const redisReply*>(reply);
  if (answer == nullptr) return;  // the link is being freed; its failure is reported elsewhere
  if (answer->type == REDIS_REPLY_ERROR && link->HandshakeError.empty()) {
    link->HandshakeError = std::string(answer->str, answer->len);
  }
  if (!link->HandshakeError.empty()) {
    link->Owner->PostLinkFailed(link, link->HandshakeError);
    return;
  }
  // Inside a hiredis callback: the waiting commands are sent from a fresh handler.
  auto self = link->shared_from_this();
  asio::post(link->Owner->io_, [self] { self->Owner->LinkReady(self); });
}

void RedisConnection::Impl::PostLinkFailed(Link* link, std::string reason) {
  // Called from inside hiredis, which may be about to free the context: act afterwards.
  asio::post(io_, [this, self = link->shared_from_this(), reason = std::move(reason)]() mutable {
    LinkFailed(self, std::move(reason));
  });
}

void RedisConnection::Impl::LinkReady(const std::shared_ptr<Link>& link) {
  if (link != link_ || link->Finished || state_ != State::Connecting) return;
  state_ = State::Ready;
  connectTimer_.cancel();
  retryDelay_ = kFirstRetryDelay;
  lastConnectError_.clear();
  if (outageLogged_) {
    logger_->LogInformation("Redis connection to {EndPoint} restored", link->EndPoint);
  } else if (!everConnected_) {
    logger_->LogDebug("Connected to Redis at {EndPoint}", link->EndPoint);
  }
  outageLogged_ = false;
  everConnected_ = true;
  if (firstAttemptOpen_) {
    firstAttemptOpen_ = false;
    firstAttempt_.set_value();
  }
  std::deque<Command> waiting;
  waiting.swap(waiting_);
  for (Command& command : waiting) Send(std::move(command));
  ArmSweep();
}

// `link` is taken by value: callers pass link_ itself, which this resets.
void RedisConnection::Impl::LinkFailed(std::shared_ptr<Link> link, std::string reason) {
  if (link != link_ || link->Finished) return;
  link->Finished = true;
  const bool wasReady = state_ == State::Ready;
  link->Failure = wasReady ? "Connection to Redis at " + link->EndPoint + " lost: " + reason : reason;
  if (link->Context != nullptr) {
    // Fails every command sent on it (hiredis answers them with no reply) and closes the socket.
    redisAsyncFree(link->Context);
  }
  link_.reset();
  connectTimer_.cancel();
  if (state_ == State::Stopped) return;
  if (wasReady) {
    logger_->LogWarning("Redis connection to {EndPoint} lost: {Reason}", link->EndPoint, reason);
    outageLogged_ = true;
    StartAttempt();
  } else {
    EndPointFailed(std::move(reason));
  }
}

void RedisConnection::Impl::EndPointFailed(std::string reason) {
  attemptErrors_.push_back(configuration_.EndPoints[endPointIndex_].ToString() + ": " + std::move(reason));
  if (++endPointIndex_ < configuration_.EndPoints.size()) {
    ConnectEndPoint();
    return;
  }
  endPointIndex_ = 0;
  AttemptFailed();
}

void RedisConnection::Impl::AttemptFailed() {
  std::string message = "Could not connect to Redis at ";
  for (std::size_t i = 0; i < attemptErrors_.size(); ++i) {
    if (i > 0) message += "; at ";
    message += attemptErrors_[i];
  }
  lastConnectError_ = message;
  const bool givingUp = firstAttemptOpen_ && configuration_.AbortConnect;
  if (firstAttemptOpen_) {
    firstAttemptOpen_ = false;
    firstAttempt_.set_exception(std::make_exception_ptr(RedisException(message)));
  }
  if (givingUp) return;  // the constructor throws and stops this thread
  if (!outageLogged_) {
    logger_->LogWarning("{Message}; retrying in the background", message);
    outageLogged_ = true;
  }
  std::deque<Command> waiting;
  waiting.swap(waiting_);
  for (Command& command : waiting) Fail(std::move(command.Handler), message);

  state_ = State::Waiting;
  retryTimer_.expires_after(retryDelay_);
  retryDelay_ = std::min(retryDelay_ * 2, kMaxRetryDelay);
  retryTimer_.async_wait([this](boost::system::error_code error) {
    if (!error) StartAttempt();
  });
}

// --- hiredis event hooks ------------------------------------------------------------------------

// hiredis asks for read or write readiness and may withdraw the wish; each wish is served by
// one async_wait at a time, re-armed while the wish lasts.
void RedisConnection::Impl::Link::ArmRead() {
  ReadArmed = true;
  Descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                         [self = shared_from_this()](boost::system::error_code error) {
                           self->ReadArmed = false;
                           if (error || self->Context == nullptr || !self->Reading) return;
                           redisAsyncHandleRead(self->Context);
                           if (self->Context != nullptr && self->Reading && !self->ReadArmed) self->ArmRead();
                         });
}

void RedisConnection::Impl::Link::ArmWrite() {
  WriteArmed = true;
  Descriptor->async_wait(asio::posix::stream_descriptor::wait_write,
                         [self = shared_from_this()](boost::system::error_code error) {
                           self->WriteArmed = false;
                           if (error || self->Context == nullptr || !self->Writing) return;
                           redisAsyncHandleWrite(self->Context);
                           if (self->Context != nullptr && self->Writing && !self->WriteArmed) self->ArmWrite();
                         });
}

std::string RedisConnection::Impl::Link::FailureText(const redisAsyncContext* context) const {
  if (!Failure.empty()) return Failure;
  const std::string reason =
      context != nullptr && context->c.err != 0 ? context->c.errstr : "the connection was closed";
  return "Connection to Redis at " + EndPoint + " lost: " + reason;
}

void RedisConnection::Impl::AddRead(void* data) {
  auto* link = static_cast<Link*>(data);
  link->Reading = true;
  if (!link->ReadArmed && link->Descriptor) link->ArmRead();
}

void RedisConnection::Impl::DelRead(void* data) { static_cast<Link*>(data)->Reading = false; }

void RedisConnection::Impl::AddWrite(void* data) {
  auto* link = static_cast<Link*>(data);
  link->Writing = true;
  if (!link->WriteArmed && link->Descriptor) link->ArmWrite();
}

void RedisConnection::Impl::DelWrite(void* data) { static_cast<Link*>(data)->Writing = false; }

void RedisConnection::Impl::Cleanup(void* data) {
  auto* link = static_cast<Link*>(data);
  link->Reading = link->Writing = false;
  link->Context = nullptr;
  if (link->Descriptor) {
    // hiredis closes the socket itself right after this hook: Asio must only forget it.
    link->Descriptor->release();
    link->Descriptor.reset();
  }
}

// --- shutdown -----------------------------------------------------------------------------------

void RedisConnection::Impl::Shutdown() {
  state_ = State::Stopped;
  if (link_) {
    std::shared_ptr<Link> link = std::move(link_);
    link->Finished = true;
    link->Failure = "The Redis connection has been closed";
    if (link->Context != nullptr) redisAsyncFree(link->Context);
  }
  std::deque<Command> waiting;
  waiting.swap(waiting_);
  for (Command& command : waiting) Fail(std::move(command.Handler), "The Redis connection has been closed");
  {
    std::lock_guard lock(incomingMutex_);
    for (Command& command : incoming_) Fail(std::move(command.Handler), "The Redis connection has been closed");
    incoming_.clear();
  }
  if (firstAttemptOpen_) {
    firstAttemptOpen_ = false;
    firstAttempt_.set_exception(std::make_exception_ptr(RedisException("The Redis connection has been closed")));
  }
  connectTimer_.cancel();
  retryTimer_.cancel();
  sweepTimer_.cancel();
  // run() returns once the cancelled waits have finished.
  work_.reset();
}

// --- the public face ----------------------------------------------------------------------------

RedisConnection::RedisConnection(RedisConfiguration configuration, int database, LoggerPtr logger)
    : impl_(std::make_unique<Impl>(std::move(configuration), database, std::move(logger))) {
  std::future<void> firstAttempt = impl_->FirstAttempt();
  impl_->Start();
  // On failure impl_ is destroyed on the way out, which stops the I/O thread.
  if (impl_->Configuration().AbortConnect) firstAttempt.get();
}

RedisConnection::~RedisConnection() = default;

void RedisConnection::Submit(std::string key, GetHandler handler) { impl_->Submit(std::move(key), std::move(handler)); }

}  // namespace VantorServer
