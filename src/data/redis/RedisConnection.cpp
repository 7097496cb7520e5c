#include "data/redis/RedisConnection.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "data/redis/RedisException.h"
#include "host/CrashHandler.h"
#include "host/WorkerPool.h"

namespace VantorServer {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A failed connect is retried after these pauses, doubling up to the cap, so that a server
// that restarts is found again within about a second without hammering one that stays down.
constexpr std::chrono::milliseconds kFirstRetryDelay{100};
constexpr std::chrono::milliseconds kMaxRetryDelay{1000};

// Told to every command still waiting when the connection closes for good.
constexpr char kConnectionClosed[] = "The Redis connection has been closed";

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

// The call counts as work of the caller's executor until it completes. A worker's own link
// is such work itself while it waits for answers; a call that goes over the home link is
// not, and a context that runs out of work (a pool that drains) would stop before its answer.
RedisConnection::GetHandler Tracked(RedisConnection::GetHandler handler) {
  auto executor = asio::get_associated_executor(handler);
  auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  return asio::bind_executor(executor, [handler = std::move(handler), work = std::move(work)](
                                           std::exception_ptr error, std::optional<std::string> value) mutable {
    std::move(handler)(std::move(error), std::move(value));
  });
}

}  // namespace

// What the links of one connection share: the settings, the log, and which links are down.
class RedisConnection::Shared {
 public:
  Shared(RedisConfiguration configuration, int database, LoggerPtr logger)
      : Configuration(std::move(configuration)), SelectDatabase(std::to_string(database)), Logger(std::move(logger)) {}

  const RedisConfiguration Configuration;
  const std::string SelectDatabase;
  const LoggerPtr Logger;

  // An outage is logged once however many links it takes: `log` runs when the link that
  // went down (`countedDown`, kept by the link and changed only here) is the first one down;
  // the restoration is logged when the last one is up again. The links' own first connects
  // are logged by each.
  void LinkDown(bool& countedDown, const std::function<void()>& log) {
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      if (countedDown) return;
      countedDown = true;
      first = down_++ == 0;
    }
    if (first) log();
  }
  void LinkUp(bool& countedDown, const std::string& endPoint) {
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      if (!countedDown) return;
      countedDown = false;
      last = --down_ == 0;
    }
    if (last) Logger->LogInformation("Redis connection to {EndPoint} restored", endPoint);
  }
  // A link that closes for good counts no longer, down or not.
  void LinkClosed(bool& countedDown) {
    std::lock_guard lock(mutex_);
    if (countedDown) --down_;
    countedDown = false;
  }

  // The workers' links, each with its context, until the context ends or the connection does.
  void AddLane(asio::io_context& context, const std::shared_ptr<Lane>& lane) {
    std::lock_guard lock(mutex_);
    lanes_.emplace_back(&context, lane);
  }
  void RemoveLane(const Lane* lane) {
    std::lock_guard lock(mutex_);
    std::erase_if(lanes_, [lane](const auto& entry) {
      const std::shared_ptr<Lane> listed = entry.second.lock();
      return listed == nullptr || listed.get() == lane;
    });
  }
  // Runs `post` for each worker's link and forgets them all. Under the lock, so that no
  // context ends meanwhile: a context's links leave the list before it shuts down.
  template <class Post>
  void TakeLanes(Post post) {
    std::lock_guard lock(mutex_);
    for (auto& [context, weak] : lanes_) {
      if (std::shared_ptr<Lane> lane = weak.lock()) post(*context, std::move(lane));
    }
    lanes_.clear();
  }

  // Where a worker's link hands the commands it has not sent when its pool shuts down.
  void SetHome(Lane* home) {
    std::lock_guard lock(mutex_);
    home_ = home;
  }
  // False, with `key` and `handler` left as they were, once the connection is being destroyed.
  bool SubmitHome(std::string& key, GetHandler& handler);

 private:
  std::mutex mutex_;
  int down_ = 0;
  std::vector<std::pair<asio::io_context*, std::weak_ptr<Lane>>> lanes_;
  Lane* home_ = nullptr;
};

// One link and its connect cycle, run by one thread: the home link's own, or a worker's.
class RedisConnection::Lane : public std::enable_shared_from_this<Lane> {
 public:
  enum class Kind { Home, Worker };
  Lane(std::shared_ptr<Shared> shared, asio::io_context& io, Kind kind);

  void Start();
  // Any thread for the home link; a worker's only from the worker's thread.
  void Submit(std::string key, GetHandler handler);
  std::future<void> FirstAttempt() { return firstAttempt_.get_future(); }
  // The worker pool shuts down: commands go over the home link from now on, and this link
  // closes once its commands in flight are answered.
  void Retire();
  bool Retired() const { return retired_; }
  // Fails every command not yet answered and closes the link; on the link's thread.
  void Stop();
  // Its context is shutting down and runs nothing more: the callers' handlers are destroyed
  // unrun, as the context destroys everything else that waits there.
  void Abandon();
  // Commands submitted to the home link after it stopped.
  void FailLate();
  Shared& SharedState() const { return *shared_; }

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
  // An answer on its way to its caller.
  struct Completion {
    GetHandler Handler;
    std::exception_ptr Error;
    std::optional<std::string> Value;
  };
  using CompletionExecutor = asio::associated_executor_t<GetHandler, asio::io_context::executor_type>;

  // A link answers AUTH/SELECT before it carries commands, until it is dropped.
  enum class LinkPhase { Handshake, Ready, Dropped };
  // One hiredis async context, from connect to free. hiredis calls back through ev.data and
  // data; the Asio waits hold the link alive, so that a wait that completes after hiredis
  // freed its context finds the link and sees that it is closed.
  struct Link : std::enable_shared_from_this<Link> {
    // hiredis asks to hear when the socket can be read (or written) and may withdraw the
    // wish; a wish is served by one async_wait at a time, re-armed while the wish lasts.
    struct Wish {
      bool Wanted = false;
      bool Armed = false;
    };
    using WaitType = asio::posix::stream_descriptor::wait_type;

    Lane* Owner = nullptr;
    redisAsyncContext* Context = nullptr;  // none once hiredis has freed it
    std::optional<asio::posix::stream_descriptor> Descriptor;
    std::string EndPoint;
    LinkPhase Phase = LinkPhase::Handshake;
    Wish Read, Write;
    // While a batch of commands is being queued the write waits for the batch's end, which
    // writes at once: the socket nearly always has room, and a round of the reactor would cost
    // the batch an epoll_ctl and an epoll_wait.
    bool HoldWrite = false;
    std::string HandshakeError;    // the first error answer of AUTH/SELECT
    std::string Reason;            // why it was dropped, for the connect cycle
    std::string Failure;           // why its pending commands fail, set before it is freed
    std::deque<InFlight> Pending;  // commands sent, in the order their answers come

    void Want(Wish& wish, WaitType type);
    void Arm(Wish& wish, WaitType type);
    std::string FailureText(const redisAsyncContext* context) const;
  };

  // Commands are sent while Ready, queue for the next link while Connecting (an attempt
  // runs) or Waiting (the pause after a failed one), and fail once Stopped.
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
  void HandHome(Command& command);
  void FinishIfRetired();
  void Send(Command command);
  void Flush(const std::shared_ptr<Link>& link);
  void HandleRead(redisAsyncContext* context);
  void Deliver(std::vector<Completion>& completions);
  asio::awaitable<void> ConnectCycle();
  asio::awaitable<std::optional<std::string>> Connect(const RedisConfiguration::EndPoint& endPoint);
  std::shared_ptr<Link> Open(redisAsyncContext* context, const RedisConfiguration::EndPoint& endPoint);
  asio::awaitable<void> Sleep();
  void LinkReady(const std::shared_ptr<Link>& link);
  void LinkFailed(std::shared_ptr<Link> link, std::string reason);
  void PostLinkFailed(Link* link, std::string reason);
  void ArmSweep();
  void Sweep();
  void Shutdown(bool abandon);

  void Complete(GetHandler handler, std::exception_ptr error, std::optional<std::string> value);
  void Fail(GetHandler handler, const std::string& message) {
    Complete(std::move(handler), std::make_exception_ptr(RedisException(message)), std::nullopt);
  }
  void FailWaiting(const std::string& message);

  const std::shared_ptr<Shared> shared_;
  const RedisConfiguration& configuration_ = shared_->Configuration;
  const std::string& selectDatabase_ = shared_->SelectDatabase;
  const LoggerPtr& logger_ = shared_->Logger;
  const Kind kind_;
  asio::io_context& io_;
  // The home link's thread runs until this is let go at its shutdown.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;

  // Filled by the callers, emptied by the link's thread; a Drain is posted when it stops being empty.
  std::mutex incomingMutex_;
  std::vector<Command> incoming_;

  // Everything below belongs to the link's thread.
  State state_ = State::Connecting;
  std::shared_ptr<Link> link_;
  std::deque<Command> waiting_;  // submitted while no link is ready
  std::size_t endPointIndex_ = 0;
  std::string lastConnectError_;
  // The connect cycle sleeps on it; a link's news and the shutdown wake it. All on the link's
  // thread, and the cycle looks at the news before it sleeps, so no wake-up is lost.
  asio::steady_timer cycleTimer_{io_};
  asio::steady_timer sweepTimer_{io_};
  bool sweepArmed_ = false;
  std::vector<Command> draining_;
  // While hiredis handles a read, the answers it hands over are gathered here, so that each
  // caller's executor gets them in one post (one wake-up) rather than one post an answer.
  std::vector<Completion>* gathering_ = nullptr;

  // The outcome of the home link's first attempt, for the constructor.
  std::promise<void> firstAttempt_;
  bool countedDown_ = false;  // see Shared::LinkDown
  bool retired_ = false;
  bool abandoned_ = false;
};

bool RedisConnection::Shared::SubmitHome(std::string& key, GetHandler& handler) {
  std::lock_guard lock(mutex_);
  if (home_ == nullptr) return false;
  home_->Submit(std::move(key), Tracked(std::move(handler)));
  return true;
}

// The workers' links of every connection that has been used on one context. They are kept
// until the context is destroyed: handlers of theirs that the context destroys at its
// shutdown still point at them.
class RedisConnection::LaneService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit LaneService(asio::execution_context& context) : service(context) {
    // The links' timers and descriptors are of services that must outlive this one, which
    // they do when they are registered first: services shut down and go newest first.
    auto& io = static_cast<asio::io_context&>(context);
    asio::steady_timer timer(io);
    asio::posix::stream_descriptor descriptor(io);
  }

  Lane* Find(const Shared* owner) const {
    for (const auto& lane : lanes_) {
      if (&lane->SharedState() == owner) return lane.get();
    }
    return nullptr;
  }
  void Add(std::shared_ptr<Lane> lane) { lanes_.push_back(std::move(lane)); }

 private:
  void shutdown() override {
    // Out of the connections' lists first: destroying a caller's handler may destroy a
    // connection, which then looks there.
    for (const auto& lane : lanes_) lane->SharedState().RemoveLane(lane.get());
    for (const auto& lane : lanes_) lane->Abandon();
  }

  std::vector<std::shared_ptr<Lane>> lanes_;
};

asio::execution_context::id RedisConnection::LaneService::id;

RedisConnection::Lane::Lane(std::shared_ptr<Shared> shared, asio::io_context& io, Kind kind)
    : shared_(std::move(shared)), kind_(kind), io_(io) {
  if (kind_ == Kind::Home) work_.emplace(io_.get_executor());
}

void RedisConnection::Lane::Start() {
  asio::co_spawn(io_, ConnectCycle(), [](std::exception_ptr error) {
    if (error) CrashHandler::FailFast(error);
  });
}

void RedisConnection::Lane::Stop() {
  if (state_ != State::Stopped) Shutdown(false);
}

void RedisConnection::Lane::Abandon() {
  if (state_ != State::Stopped) Shutdown(true);
}

void RedisConnection::Lane::FailLate() {
  std::vector<Command> late;
  {
    std::lock_guard lock(incomingMutex_);
    late.swap(incoming_);
  }
  for (Command& command : late) Fail(std::move(command.Handler), kConnectionClosed);
}

// --- commands -----------------------------------------------------------------------------------

void RedisConnection::Lane::Submit(std::string key, GetHandler handler) {
  const Clock::time_point deadline = Clock::now() + configuration_.SyncTimeout;
  bool post = false;
  {
    std::lock_guard lock(incomingMutex_);
    post = incoming_.empty();
    incoming_.push_back(Command{std::move(key), std::move(handler), deadline});
  }
  // One turn of the link's thread carries every command submitted until it runs.
  if (post) asio::post(io_, [this] { Drain(); });
}

void RedisConnection::Lane::Drain() {
  {
    std::lock_guard lock(incomingMutex_);
    draining_.swap(incoming_);
  }
  const std::shared_ptr<Link> link = state_ == State::Ready ? link_ : nullptr;
  if (link) link->HoldWrite = true;
  for (Command& command : draining_) {
    if (state_ == State::Ready) {
      Send(std::move(command));
    } else if (state_ == State::Stopped) {
      Fail(std::move(command.Handler), kConnectionClosed);
    } else {
      waiting_.push_back(std::move(command));
    }
  }
  draining_.clear();
  if (link) Flush(link);
  ArmSweep();
}

void RedisConnection::Lane::HandHome(Command& command) {
  if (!shared_->SubmitHome(command.Key, command.Handler)) Fail(std::move(command.Handler), kConnectionClosed);
}

void RedisConnection::Lane::Retire() {
  if (retired_ || state_ == State::Stopped) return;
  retired_ = true;
  std::vector<Command> unsent;
  {
    std::lock_guard lock(incomingMutex_);
    unsent.swap(incoming_);
  }
  for (Command& command : waiting_) unsent.push_back(std::move(command));
  waiting_.clear();
  for (Command& command : unsent) HandHome(command);
  FinishIfRetired();
}

// Once a retired link has no answer left to wait for, it closes.
void RedisConnection::Lane::FinishIfRetired() {
  if (retired_ && state_ != State::Stopped && (!link_ || link_->Pending.empty())) Shutdown(false);
}

void RedisConnection::Lane::Flush(const std::shared_ptr<Link>& link) {
  link->HoldWrite = false;
  // What the socket does not take now waits for it to have room (hiredis asks again).
  if (link->Context != nullptr && link->Write.Wanted) redisAsyncHandleWrite(link->Context);
  if (link->Context != nullptr && link->Write.Wanted && !link->Write.Armed && link->Descriptor) {
    link->Arm(link->Write, asio::posix::stream_descriptor::wait_write);
  }
}

void RedisConnection::Lane::Send(Command command) {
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

void RedisConnection::Lane::OnGetReply(redisAsyncContext* context, void* reply, void* data) {
  Link* link = static_cast<Link*>(data);
  InFlight command = std::move(link->Pending.front());
  link->Pending.pop_front();
  Lane* self = link->Owner;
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

void RedisConnection::Lane::Complete(GetHandler handler, std::exception_ptr error, std::optional<std::string> value) {
  if (gathering_ != nullptr) {
    gathering_->push_back(Completion{std::move(handler), std::move(error), std::move(value)});
    return;
  }
  if (abandoned_) return;  // the handler goes unrun
  // The caller resumes on its own executor, never inside this link's work: a failure may
  // come while the link is being freed. The home link's callers are on other threads; a
  // worker's link is on its callers' thread, and hands the failure to a fresh turn of it.
  auto executor = asio::get_associated_executor(handler, io_.get_executor());
  auto resume = [handler = std::move(handler), error = std::move(error), value = std::move(value)]() mutable {
    std::move(handler)(std::move(error), std::move(value));
  };
  if (kind_ == Kind::Home) {
    asio::dispatch(executor, std::move(resume));
  } else {
    asio::post(io_, [executor = std::move(executor), resume = std::move(resume)]() mutable {
      asio::dispatch(executor, std::move(resume));
    });
  }
}

void RedisConnection::Lane::HandleRead(redisAsyncContext* context) {
  std::vector<Completion> completions;
  gathering_ = &completions;
  redisAsyncHandleRead(context);
  gathering_ = nullptr;
  Deliver(completions);
  FinishIfRetired();
}

void RedisConnection::Lane::Deliver(std::vector<Completion>& completions) {
  // Callers on the same executor (a worker thread) share one dispatch; each keeps its order.
  std::vector<std::pair<CompletionExecutor, std::vector<Completion>>> batches;
  for (Completion& completion : completions) {
    CompletionExecutor executor = asio::get_associated_executor(completion.Handler, io_.get_executor());
    auto batch = std::find_if(batches.begin(), batches.end(), [&](const auto& b) { return b.first == executor; });
    if (batch == batches.end()) batch = batches.emplace(batches.end(), std::move(executor), std::vector<Completion>{});
    batch->second.push_back(std::move(completion));
  }
  // A handler that throws ends the process (a worker lets nothing escape): the answers after
  // it are not owed to anybody then.
  for (auto& [executor, batch] : batches) {
    asio::dispatch(executor, [batch = std::move(batch)]() mutable {
      for (Completion& completion : batch) {
        std::move(completion.Handler)(std::move(completion.Error), std::move(completion.Value));
      }
    });
  }
}

void RedisConnection::Lane::FailWaiting(const std::string& message) {
  std::deque<Command> waiting;
  waiting.swap(waiting_);
  for (Command& command : waiting) Fail(std::move(command.Handler), message);
}

// --- time-outs ----------------------------------------------------------------------------------

// Commands share one time-out and are queued in submission order, so the earliest deadline
// is always at the front of a queue: one timer serves them all.
void RedisConnection::Lane::ArmSweep() {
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

void RedisConnection::Lane::Sweep() {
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

// --- the connect cycle --------------------------------------------------------------------------

// Runs on the link's thread from start to shutdown: an attempt tries each end point in turn;
// a ready link carries the commands until it drops, and the next attempt starts at once;
// after an attempt in which every end point failed, it waits (longer each time) and tries again.
asio::awaitable<void> RedisConnection::Lane::ConnectCycle() {
  std::chrono::milliseconds retryDelay = kFirstRetryDelay;
  // The constructor waits for the home link's first attempt; a failure after it is an
  // outage, logged when it begins and when it ends (see Shared::LinkDown).
  bool firstAttempt = true;
  while (state_ != State::Stopped) {
    state_ = State::Connecting;
    std::shared_ptr<Link> link;
    std::vector<std::string> errors;
    for (endPointIndex_ = 0; endPointIndex_ < configuration_.EndPoints.size(); ++endPointIndex_) {
      const RedisConfiguration::EndPoint& endPoint = configuration_.EndPoints[endPointIndex_];
      std::optional<std::string> failure = co_await Connect(endPoint);
      if (state_ == State::Stopped) co_return;
      if (!failure) {
        link = link_;
        break;
      }
      errors.push_back(endPoint.ToString() + ": " + *failure);
    }

    if (link) {
      state_ = State::Ready;
      retryDelay = kFirstRetryDelay;
      lastConnectError_.clear();
      if (firstAttempt) {
        logger_->LogDebug("Connected to Redis at {EndPoint}", link->EndPoint);
        firstAttempt = false;
        if (kind_ == Kind::Home) firstAttempt_.set_value();
      } else {
        shared_->LinkUp(countedDown_, link->EndPoint);
      }
      std::deque<Command> waiting;
      waiting.swap(waiting_);
      for (Command& command : waiting) Send(std::move(command));
      ArmSweep();

      cycleTimer_.expires_at(Clock::time_point::max());
      while (link->Phase == LinkPhase::Ready) co_await Sleep();
      if (state_ == State::Stopped) co_return;
      shared_->LinkDown(countedDown_, [&] {
        logger_->LogWarning("Redis connection to {EndPoint} lost: {Reason}", link->EndPoint, link->Reason);
      });
      continue;
    }

    endPointIndex_ = 0;
    std::string message = "Could not connect to Redis at ";
    for (std::size_t i = 0; i < errors.size(); ++i) {
      if (i > 0) message += "; at ";
      message += errors[i];
    }
    lastConnectError_ = message;
    if (firstAttempt) {
      firstAttempt = false;
      if (kind_ == Kind::Home) {
        firstAttempt_.set_exception(std::make_exception_ptr(RedisException(message)));
        if (configuration_.AbortConnect) co_return;  // the constructor throws and stops this thread
      }
      shared_->LinkDown(countedDown_, [&] { logger_->LogWarning("{Message}; retrying in the background", message); });
    }
    FailWaiting(message);

    state_ = State::Waiting;
    cycleTimer_.expires_after(retryDelay);
    retryDelay = std::min(retryDelay * 2, kMaxRetryDelay);
    co_await Sleep();
  }
}

// Until the timer expires or a link's news (or the shutdown) cancels it.
asio::awaitable<void> RedisConnection::Lane::Sleep() {
  co_await cycleTimer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A link to one end point, authenticated and on the right database: why it failed, or none
// when it is ready.
asio::awaitable<std::optional<std::string>> RedisConnection::Lane::Connect(
    const RedisConfiguration::EndPoint& endPoint) {
  std::string host = endPoint.Host;
  boost::system::error_code notAnAddress;
  asio::ip::make_address(host, notAnAddress);
  if (kind_ == Kind::Worker && notAnAddress) {
    // A worker must not wait for a name server: the name is resolved on the resolver's own
    // thread, and the address taken as the client library takes it (IPv4 when there is one).
    asio::ip::tcp::resolver resolver(io_);
    auto [error, results] =
        co_await resolver.async_resolve(host, std::to_string(endPoint.Port), asio::as_tuple(asio::use_awaitable));
    if (error) co_return error.message();
    if (results.empty()) co_return "no address for " + host;
    auto chosen = std::find_if(results.begin(), results.end(),
                               [](const auto& result) { return result.endpoint().address().is_v4(); });
    host = (chosen != results.end() ? *chosen : *results.begin()).endpoint().address().to_string();
  }
  // Starts a non-blocking connect; only resolving a name blocks (the home link's thread).
  redisAsyncContext* context = redisAsyncConnect(host.c_str(), endPoint.Port);
  if (context == nullptr) co_return "out of memory";
  if (context->c.err != 0) {
    std::string reason = context->c.errstr;
    redisAsyncFree(context);
    co_return reason;
  }
  const std::shared_ptr<Link> link = Open(context, endPoint);

  cycleTimer_.expires_after(configuration_.ConnectTimeout);
  if (link->Phase == LinkPhase::Handshake) co_await Sleep();
  if (link->Phase == LinkPhase::Ready) co_return std::nullopt;
  // Still in the handshake: the time is up.
  if (link->Phase == LinkPhase::Handshake) {
    LinkFailed(link, "no answer within " + Milliseconds(configuration_.ConnectTimeout));
  }
  co_return link->Reason;
}

// Hands the context's events to Asio and queues the handshake: hiredis finishes the connect
// when it first writes.
std::shared_ptr<RedisConnection::Lane::Link> RedisConnection::Lane::Open(redisAsyncContext* context,
                                                                         const RedisConfiguration::EndPoint& endPoint) {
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
  return link;
}

void RedisConnection::Lane::OnConnect(const redisAsyncContext* context, int status) {
  if (status == REDIS_OK) return;  // the handshake answers decide
  auto* link = static_cast<Link*>(context->data);
  link->Owner->PostLinkFailed(link, context->c.errstr);
}

void RedisConnection::Lane::OnDisconnect(const redisAsyncContext* context, int status) {
  auto* link = static_cast<Link*>(context->data);
  link->Owner->PostLinkFailed(link, status == REDIS_OK ? "the connection was closed" : context->c.errstr);
}

void RedisConnection::Lane::OnHandshakeReply(redisAsyncContext*, void* reply, void* data) {
  auto* link = static_cast<Link*>(data);
  const auto* answer = static_cast<const redisReply*>(reply);
  if (answer != nullptr && answer->type == REDIS_REPLY_ERROR && link->HandshakeError.empty()) {
    link->HandshakeError = std::string(answer->str, answer->len);
  }
}

void RedisConnection::Lane::OnSelectReply(redisAsyncContext*, void* reply, void* data) {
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
  // Inside a hiredis callback: the news is acted on from a fresh handler.
  auto self = link->shared_from_this();
  asio::post(link->Owner->io_, [self] { self->Owner->LinkReady(self); });
}

void RedisConnection::Lane::PostLinkFailed(Link* link, std::string reason) {
  // Called from inside hiredis, which may be about to free the context: act afterwards.
  asio::post(io_, [this, self = link->shared_from_this(), reason = std::move(reason)]() mutable {
    LinkFailed(self, std::move(reason));
  });
}

void RedisConnection::Lane::LinkReady(const std::shared_ptr<Link>& link) {
  if (link != link_ || link->Phase != LinkPhase::Handshake) return;
  link->Phase = LinkPhase::Ready;
  cycleTimer_.cancel();
}

// `link` is taken by value: callers pass link_ itself, which this resets.
void RedisConnection::Lane::LinkFailed(std::shared_ptr<Link> link, std::string reason) {
  if (link != link_) return;
  const bool wasReady = link->Phase == LinkPhase::Ready;
  link->Phase = LinkPhase::Dropped;
  link->Failure = wasReady ? "Connection to Redis at " + link->EndPoint + " lost: " + reason : reason;
  link->Reason = std::move(reason);
  if (link->Context != nullptr) {
    // Fails every command sent on it (hiredis answers them with no reply) and closes the socket.
    redisAsyncFree(link->Context);
  }
  link_.reset();
  // Commands queue for the next link from now on, even before the connect cycle wakes.
  if (state_ == State::Ready) state_ = State::Connecting;
  cycleTimer_.cancel();
  FinishIfRetired();  // a retired link is not made again
}

// --- hiredis event hooks ------------------------------------------------------------------------

void RedisConnection::Lane::Link::Want(Wish& wish, WaitType type) {
  wish.Wanted = true;
  if (!wish.Armed && Descriptor) Arm(wish, type);
}

void RedisConnection::Lane::Link::Arm(Wish& wish, WaitType type) {
  wish.Armed = true;
  Descriptor->async_wait(type, [self = shared_from_this(), &wish, type](boost::system::error_code error) {
    wish.Armed = false;
    if (error || self->Context == nullptr || !wish.Wanted) return;
    if (type == asio::posix::stream_descriptor::wait_read) {
      self->Owner->HandleRead(self->Context);
    } else {
      redisAsyncHandleWrite(self->Context);
    }
    if (self->Context != nullptr && wish.Wanted && !wish.Armed) self->Arm(wish, type);
  });
}

std::string RedisConnection::Lane::Link::FailureText(const redisAsyncContext* context) const {
  if (!Failure.empty()) return Failure;
  const std::string reason =
      context != nullptr && context->c.err != 0 ? context->c.errstr : "the connection was closed";
  return "Connection to Redis at " + EndPoint + " lost: " + reason;
}

void RedisConnection::Lane::AddRead(void* data) {
  auto* link = static_cast<Link*>(data);
  link->Want(link->Read, asio::posix::stream_descriptor::wait_read);
}

void RedisConnection::Lane::DelRead(void* data) { static_cast<Link*>(data)->Read.Wanted = false; }

void RedisConnection::Lane::AddWrite(void* data) {
  auto* link = static_cast<Link*>(data);
  if (link->HoldWrite) {
    link->Write.Wanted = true;
    return;
  }
  link->Want(link->Write, asio::posix::stream_descriptor::wait_write);
}

void RedisConnection::Lane::DelWrite(void* data) { static_cast<Link*>(data)->Write.Wanted = false; }

void RedisConnection::Lane::Cleanup(void* data) {
  auto* link = static_cast<Link*>(data);
  link->Read.Wanted = link->Write.Wanted = false;
  link->Context = nullptr;
  if (link->Descriptor) {
    // hiredis closes the socket itself right after this hook: Asio must only forget it.
    link->Descriptor->release();
    link->Descriptor.reset();
  }
}

// --- shutdown -----------------------------------------------------------------------------------

void RedisConnection::Lane::Shutdown(bool abandon) {
  abandoned_ = abandon;
  state_ = State::Stopped;
  if (link_) {
    std::shared_ptr<Link> link = std::move(link_);
    link->Phase = LinkPhase::Dropped;
    link->Failure = kConnectionClosed;
    if (link->Context != nullptr) redisAsyncFree(link->Context);
  }
  FailWaiting(kConnectionClosed);
  FailLate();
  cycleTimer_.cancel();
  sweepTimer_.cancel();
  shared_->LinkClosed(countedDown_);
  // The home thread's run() returns once the connect cycle and the cancelled waits have finished.
  work_.reset();
}

// --- the public face ----------------------------------------------------------------------------

RedisConnection::RedisConnection(RedisConfiguration configuration, int database, LoggerPtr logger)
    : shared_(std::make_shared<Shared>(std::move(configuration), database, std::move(logger))),
      homeContext_(std::make_unique<asio::io_context>(1)),
      home_(std::make_shared<Lane>(shared_, *homeContext_, Lane::Kind::Home)) {
  std::future<void> firstAttempt = home_->FirstAttempt();
  homeThread_ = std::thread([context = homeContext_.get()] {
    // Handlers catch what they expect; anything else is a fault that ends the process.
    try {
      context->run();
    } catch (const std::exception& e) {
      CrashHandler::FailFast(e);
    } catch (...) {
      CrashHandler::FailFast(std::current_exception());
    }
  });
  home_->Start();
  shared_->SetHome(home_.get());
  if (!shared_->Configuration.AbortConnect) return;
  try {
    firstAttempt.get();
  } catch (...) {
    Close();
    throw;
  }
}

RedisConnection::~RedisConnection() { Close(); }

void RedisConnection::Close() {
  // Each worker's link closes on its own thread; one whose context has ended closed with it.
  shared_->TakeLanes([](asio::io_context& context, std::shared_ptr<Lane> lane) {
    asio::post(context, [lane = std::move(lane)] { lane->Stop(); });
  });
  shared_->SetHome(nullptr);
  asio::post(*homeContext_, [home = home_] { home->Stop(); });
  homeThread_.join();
  // Commands submitted while the connection was being destroyed: nobody can answer them now.
  home_->FailLate();
}

RedisConnection::Lane* RedisConnection::LaneOfThisWorker() {
  asio::io_context* context = WorkerPool::CurrentContext();
  if (context == nullptr) return nullptr;
  auto& service = asio::use_service<LaneService>(static_cast<asio::execution_context&>(*context));
  Lane* lane = service.Find(shared_.get());
  if (lane == nullptr) {
    auto made = std::make_shared<Lane>(shared_, *context, Lane::Kind::Worker);
    lane = made.get();
    service.Add(made);
    shared_->AddLane(*context, made);
    // A pool that shuts down lets its contexts run out of work first, and a link is work
    // that never runs out: it retires when the shutdown begins.
    WorkerPool::CurrentPool()->OnShutdown([weak = std::weak_ptr<Lane>(made), context] {
      if (std::shared_ptr<Lane> retiring = weak.lock()) {
        asio::post(*context, [retiring] { retiring->Retire(); });
      }
    });
    lane->Start();
  }
  return lane->Retired() ? nullptr : lane;
}

void RedisConnection::Submit(std::string key, GetHandler handler) {
  if (Lane* lane = LaneOfThisWorker()) {
    lane->Submit(std::move(key), std::move(handler));
  } else {
    home_->Submit(std::move(key), Tracked(std::move(handler)));
  }
}

}  // namespace VantorServer
