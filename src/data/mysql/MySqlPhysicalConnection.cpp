#include "data/mysql/MySqlPhysicalConnection.h"

#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "data/mysql/MySqlCommandText.h"
#include "data/mysql/MySqlException.h"

// GCC sees the coroutine frames' allocation (Asio's recycling allocator) and release inlined
// into the long coroutines below and takes them for a mismatched pair: a false alarm.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace VantorServer {
namespace {

// Bytes fetched per text column before the rest of a longer value is asked for.
constexpr unsigned long kInitialColumnBuffer = 256;

constexpr const char* kStrictMode =
    "SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@SESSION.sql_mode, ''), 'STRICT_ALL_TABLES')";

// Server errors after which the connection is gone even though the server sent them.
bool EndsConnection(unsigned number) {
  switch (number) {
    case 1053:  // server shutdown in progress
    case 1152:  // aborted connection
    case 1927:  // connection killed
    case 4031:  // disconnected for inactivity
      return true;
    default:
      return number >= 2000 && number < 3000;  // every client-library error
  }
}

MYSQL_TIME ToMySqlTime(std::chrono::system_clock::time_point utc) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(utc.time_since_epoch());
  const auto days = floor<std::chrono::days>(micros);
  const year_month_day date{sys_days{days}};
  const hh_mm_ss<microseconds> time{micros - days};
  MYSQL_TIME value{};
  value.year = static_cast<unsigned>(static_cast<int>(date.year()));
  value.month = static_cast<unsigned>(date.month());
  value.day = static_cast<unsigned>(date.day());
  value.hour = static_cast<unsigned>(time.hours().count());
  value.minute = static_cast<unsigned>(time.minutes().count());
  value.second = static_cast<unsigned>(time.seconds().count());
  value.second_part = static_cast<unsigned long>(time.subseconds().count());
  value.time_type = MYSQL_TIMESTAMP_DATETIME;
  return value;
}

// The receiving side of one result column.
struct ColumnBuffer {
  enum class Form { Integer, Double, Time, Bytes } Shape = Form::Bytes;
  MySqlValue::Kind BytesKind = MySqlValue::Kind::Text;
  bool IsUnsigned = false;
  long long Integer = 0;
  double Double = 0;
  MYSQL_TIME Time{};
  std::vector<char> Bytes;
  unsigned long Length = 0;
  my_bool IsNull = 0;
  my_bool Error = 0;
};

bool IsBinaryCharset(const MYSQL_FIELD& field) { return field.charsetnr == 63; }

void Describe(const MYSQL_FIELD& field, ColumnBuffer& column, MYSQL_BIND& bind) {
  bind = MYSQL_BIND{};
  column.IsUnsigned = (field.flags & UNSIGNED_FLAG) != 0;
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      column.Shape = ColumnBuffer::Form::Integer;
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = &column.Integer;
      bind.is_unsigned = column.IsUnsigned;
      break;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      column.Shape = ColumnBuffer::Form::Double;
      bind.buffer_type = MYSQL_TYPE_DOUBLE;
      bind.buffer = &column.Double;
      break;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      column.Shape = ColumnBuffer::Form::Time;
      bind.buffer_type = field.type;
      bind.buffer = &column.Time;
      break;
    default:
      column.Shape = ColumnBuffer::Form::Bytes;
      column.BytesKind = field.type == MYSQL_TYPE_DECIMAL || field.type == MYSQL_TYPE_NEWDECIMAL
                             ? MySqlValue::Kind::Decimal
                         : field.type == MYSQL_TYPE_BIT || IsBinaryCharset(field) ? MySqlValue::Kind::Binary
                                                                                   : MySqlValue::Kind::Text;
      column.Bytes.resize(kInitialColumnBuffer);
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = column.Bytes.data();
      bind.buffer_length = static_cast<unsigned long>(column.Bytes.size());
      break;
  }
  bind.length = &column.Length;
  bind.is_null = &column.IsNull;
  bind.error = &column.Error;
}

}  // namespace

// Watches the connection's socket for one call of the client library's non-blocking API at
// a time, on the awaiting coroutine's executor. Asio only borrows the socket: it is released,
// never closed, when the watch ends.
class MySqlPhysicalConnection::SocketWatch {
 public:
  // `deadline` bounds every wait (the connect time-out); `socketMayChange` for the connect,
  // which may close its socket and open another one (for the next address of a name).
  SocketWatch(boost::asio::any_io_executor executor, MySqlPhysicalConnection& owner,
              std::optional<std::chrono::steady_clock::time_point> deadline, bool socketMayChange)
      : executor_(std::move(executor)),
        owner_(owner),
        deadline_(deadline),
        socketMayChange_(socketMayChange),
        own_(std::in_place, executor_),
        socket_(&*own_) {}
  // Waits on the connection's kept socket (null when it could not be watched), which
  // outlives the watch: statements, without a deadline.
  SocketWatch(boost::asio::any_io_executor executor, MySqlPhysicalConnection& owner,
              boost::asio::posix::stream_descriptor* kept)
      : executor_(std::move(executor)), owner_(owner), deadline_(std::nullopt), socketMayChange_(false), socket_(kept) {}
  ~SocketWatch() { Forget(); }
  SocketWatch(const SocketWatch&) = delete;
  SocketWatch& operator=(const SocketWatch&) = delete;

  // Takes a call whose _start answered `status` (what it waits for) to its end: waits for
  // that, hands the outcome to `resume` (the call's _cont) and so on until it answers 0.
  template <class Resume>
  boost::asio::awaitable<void> Finish(int status, Resume resume) {
    owner_.inCall_ = true;
    while (status != 0) status = resume(co_await Wait(status));
    owner_.inCall_ = false;
  }

 private:
  boost::asio::awaitable<int> Wait(int status) {
    using namespace boost::asio::experimental::awaitable_operators;
    // A socket that cannot be watched ends the call as timed out; the library fails it.
    if (!socket_) co_return MYSQL_WAIT_TIMEOUT;
    if (socketMayChange_) Forget();
    if (!socket_->is_open()) {
      boost::system::error_code error;
      socket_->assign(static_cast<int>(mysql_get_socket(owner_.mysql_)), error);
      if (error) co_return MYSQL_WAIT_TIMEOUT;
    }
    // The library asks for one direction at a time; a wait for both is served as a read.
    auto kind = boost::asio::posix::descriptor_base::wait_error;
    int ready = MYSQL_WAIT_EXCEPT;
    if (status & MYSQL_WAIT_READ) {
      kind = boost::asio::posix::descriptor_base::wait_read;
      ready = MYSQL_WAIT_READ;
    } else if (status & MYSQL_WAIT_WRITE) {
      kind = boost::asio::posix::descriptor_base::wait_write;
      ready = MYSQL_WAIT_WRITE;
    }

    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> expiry = deadline_;
    if (status & MYSQL_WAIT_TIMEOUT) {
      const auto own = now + std::chrono::milliseconds(mysql_get_timeout_value_ms(owner_.mysql_));
      if (!expiry || own < *expiry) expiry = own;
    }
    if (!expiry) {
      // Statements: no time limit, and the hot path, so no timer. An error of the wait
      // (the socket went bad) is found again by the library's own read or write.
      co_await socket_->async_wait(kind, boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return ready;
    }
    if (*expiry <= now) co_return MYSQL_WAIT_TIMEOUT;
    if (!timer_) timer_.emplace(executor_);
    timer_->expires_at(*expiry);
    if (!(status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT))) {
      co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return MYSQL_WAIT_TIMEOUT;
    }
    const auto first = co_await (socket_->async_wait(kind, boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                                 timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return first.index() == 0 ? ready : MYSQL_WAIT_TIMEOUT;
  }

  // Releases the watch's own socket; a kept one stays registered.
  void Forget() {
    if (own_ && own_->is_open()) own_->release();
  }

  boost::asio::any_io_executor executor_;
  MySqlPhysicalConnection& owner_;
  const std::optional<std::chrono::steady_clock::time_point> deadline_;
  const bool socketMayChange_;
  std::optional<boost::asio::posix::stream_descriptor> own_;
  boost::asio::posix::stream_descriptor* const socket_;
  std::optional<boost::asio::steady_timer> timer_;
};

// The connection's socket registered with one executor's reactor and left there between
// statements. Registering and deregistering it around every statement cost two system calls
// each time; the pooled connection mostly comes back to the same executor.
//
// A pooled connection may outlive the io_context it last ran on (pools live for the
// process), and Asio's descriptor must never be touched once its reactor is gone: each
// io_context has a keeper that releases every socket still kept on it when the context
// shuts down, before the reactor does. The socket is always released, never closed: the
// client library owns it.
class MySqlPhysicalConnection::KeptSocket {
 public:
  KeptSocket() = default;
  KeptSocket(const KeptSocket&) = delete;
  KeptSocket& operator=(const KeptSocket&) = delete;
  ~KeptSocket() { Drop(); }

  // The socket `fd` watched on `executor`: the kept one when it was made for that same
  // executor, else a new one (the old one released). Null when it cannot be watched.
  boost::asio::posix::stream_descriptor* On(const boost::asio::any_io_executor& executor, int fd) {
    if (home_) {
      std::lock_guard lock(home_->Mutex);
      if (socket_ && executor_ == executor) return &*socket_;
      LeaveLocked();
    }
    home_.reset();
    ReleaseUnhomed();
    socket_.emplace(executor);
    boost::system::error_code error;
    socket_->assign(fd, error);
    if (error) {
      socket_.reset();
      return nullptr;
    }
    // After the descriptor's own service: services shut down newest first, so the keeper
    // runs before the reactor.
    boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
    Keeper& keeper = boost::asio::use_service<Keeper>(context);
    std::lock_guard lock(keeper.Shared->Mutex);
    home_ = keeper.Shared;
    executor_ = executor;
    context_.store(&context, std::memory_order_relaxed);
    home_->Members.insert(this);
    return &*socket_;
  }

  // The context whose reactor has the socket, or null; only compared, never followed.
  const boost::asio::execution_context* Context() const { return context_.load(std::memory_order_relaxed); }

  // Releases the socket from its reactor; the next call registers it again.
  void Drop() {
    if (home_) {
      std::lock_guard lock(home_->Mutex);
      LeaveLocked();
      home_.reset();
    }
    ReleaseUnhomed();
  }

 private:
  struct Home {
    std::mutex Mutex;
    std::unordered_set<KeptSocket*> Members;
  };

  class Keeper final : public boost::asio::execution_context::service {
   public:
    static boost::asio::execution_context::id id;
    explicit Keeper(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), Shared(std::make_shared<Home>()) {}
    // Outlives the keeper: a connection may let go of its socket after the context is gone.
    const std::shared_ptr<Home> Shared;

   private:
    void shutdown() override {
      std::lock_guard lock(Shared->Mutex);
      for (KeptSocket* kept : Shared->Members) {
        if (kept->socket_) {
          kept->socket_->release();
          kept->socket_.reset();
        }
        kept->executor_ = {};
        kept->context_.store(nullptr, std::memory_order_relaxed);
      }
      Shared->Members.clear();
    }
  };

  // A socket registered without a home (its keeper could not be had): released all the
  // same, since a descriptor that is simply destroyed would close the library's socket.
  void ReleaseUnhomed() {
    if (socket_) {
      if (socket_->is_open()) socket_->release();
      socket_.reset();
    }
  }

  // Under home_->Mutex.
  void LeaveLocked() {
    if (socket_) {
      socket_->release();
      socket_.reset();
    }
    executor_ = {};
    context_.store(nullptr, std::memory_order_relaxed);
    home_->Members.erase(this);
  }

  std::shared_ptr<Home> home_;
  boost::asio::any_io_executor executor_;
  // executor_'s context, readable without the home's lock (the pool looks at idle ones).
  std::atomic<const boost::asio::execution_context*> context_{nullptr};
  std::optional<boost::asio::posix::stream_descriptor> socket_;
};

boost::asio::execution_context::id MySqlPhysicalConnection::KeptSocket::Keeper::id;

struct MySqlPhysicalConnection::CallBuffers {
  std::vector<MYSQL_BIND> ParameterBinds;
  std::vector<unsigned long> ParameterLengths;
  std::vector<MYSQL_TIME> ParameterTimes;
  std::vector<ColumnBuffer> Columns;
  std::vector<MYSQL_BIND> ColumnBinds;
};

MySqlPhysicalConnection::MySqlPhysicalConnection()
    : kept_(std::make_unique<KeptSocket>()), buffers_(std::make_unique<CallBuffers>()) {}

void MySqlPhysicalConnection::InitialiseLibrary() {
  // mysql_library_init is not thread-safe and must run before the library is used.
  static std::once_flag once;
  std::call_once(once, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) {
      throw MySqlException("The MySQL client library could not be initialised");
    }
  });
}

boost::asio::awaitable<std::unique_ptr<MySqlPhysicalConnection>> MySqlPhysicalConnection::Open(
    const MySqlConnectionString& settings) {
  if (settings.Server.empty()) {
    throw MySqlException("Unable to connect: the connection string names no server");
  }
  InitialiseLibrary();
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (settings.ConnectionTimeoutSeconds > 0) {
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings.ConnectionTimeoutSeconds);
  }

  // The library would look a name up itself, blocking this thread; Asio's resolver does not.
  std::vector<std::string> addresses;
  boost::system::error_code notAnAddress;
  boost::asio::ip::make_address(settings.Server, notAnAddress);
  if (!notAnAddress) {
    addresses.push_back(settings.Server);
  } else {
    boost::asio::ip::tcp::resolver resolver(executor);
    const auto [error, results] =
        co_await resolver.async_resolve(settings.Server, "", boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) {
      throw MySqlException("Unknown server host '" + settings.Server + "' (" + error.message() + ")", 2005, "HY000");
    }
    for (const auto& entry : results) {
      std::string address = entry.endpoint().address().to_string();
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
        addresses.push_back(std::move(address));
      }
    }
  }

  std::optional<MySqlException> failure;
  for (const std::string& address : addresses) {
    std::unique_ptr<MySqlPhysicalConnection> connection(new MySqlPhysicalConnection());
    MYSQL* const mysql = connection->mysql_ = mysql_init(nullptr);
    if (!mysql) throw MySqlException("Out of memory while creating a MySQL connection");

    // Every option below is set on purpose:
    // - driven through the non-blocking API: no call of this handle ever waits on its socket;
    mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr);
    // - TCP also for "localhost", which the library would otherwise take for its unix socket;
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
    // - a connect time-out so that a down or silent server fails the statement instead of
    //   hanging it (our own deadline above also bounds the handshake); no read or write
    //   time-out, since statements have no time limit;
    if (settings.ConnectionTimeoutSeconds > 0) {
      unsigned timeout = settings.ConnectionTimeoutSeconds;
      mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    }
    // - no silent reconnect: it would lose the session variables and prepared statements
    //   that a statement in flight relies on; a lost connection is dropped by the pool;
    my_bool reconnect = 0;
    mysql_optionsv(mysql, MYSQL_OPT_RECONNECT, &reconnect);
    // - texts are UTF-8 of every plane (names with emoji and the like);
    mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // - the server may never ask this process for a local file;
    my_bool localInfile = 0;
    mysql_optionsv(mysql, MYSQL_OPT_LOCAL_INFILE, &localInfile);
    // - strict mode whatever the server's default: a text longer than its column is refused
    //   with an error instead of being stored cut short (a cut user name could collide with
    //   another); the server's other modes are kept.
    mysql_optionsv(mysql, MYSQL_INIT_COMMAND, kStrictMode);

    MYSQL* connected = nullptr;
    const int status = mysql_real_connect_start(
        &connected, mysql, address.c_str(), settings.UserId.c_str(), settings.Password.c_str(),
        settings.Database.empty() ? nullptr : settings.Database.c_str(), settings.Port, nullptr, CLIENT_MULTI_RESULTS);
    if (status != 0) {
      SocketWatch watch(executor, *connection, deadline, true);
      co_await watch.Finish(status, [&](int ready) { return mysql_real_connect_cont(&connected, mysql, ready); });
    }
    if (connected) co_return connection;

    connection->usable_ = false;
    const unsigned number = mysql_errno(mysql);
    failure.emplace(mysql_error(mysql), number, mysql_sqlstate(mysql));
    // Only a refused or unreachable address lets the next address of the name be tried.
    if (number != 2002 && number != 2003) break;
  }
  if (!failure) failure.emplace("Unable to connect: '" + settings.Server + "' names no address", 2005, "HY000");
  throw *failure;
}

MySqlPhysicalConnection::~MySqlPhysicalConnection() {
  // Closing the connection first frees its statements on the server and detaches their
  // handles, which are then released without a word on the wire.
  kept_->Drop();  // before the socket closes
  if (mysql_) mysql_close(mysql_);
  ForgetStatements();
}

void MySqlPhysicalConnection::ForgetStatements() {
  for (auto& [sql, statement] : order_) mysql_stmt_close(statement);
  statements_.clear();
  order_.clear();
}

MySqlPhysicalConnection::Watch MySqlPhysicalConnection::WatchedFrom(const boost::asio::execution_context& context) const {
  const boost::asio::execution_context* kept = kept_ ? kept_->Context() : nullptr;
  if (!kept) return Watch::Nowhere;
  return kept == &context ? Watch::Here : Watch::Elsewhere;
}

bool MySqlPhysicalConnection::LooksAlive() const {
  if (!mysql_ || !Usable()) return false;
  pollfd watch{};
  watch.fd = static_cast<int>(mysql_get_socket(mysql_));
  watch.events = POLLIN | POLLRDHUP;
  // An idle connection has nothing to read: anything readable is the server's farewell
  // (end of stream, or an error packet before it closes).
  const int ready = poll(&watch, 1, 0);
  return ready == 0;
}

void MySqlPhysicalConnection::ThrowConnectionError(const char* what) {
  const unsigned number = mysql_errno(mysql_);
  if (number == 0 || EndsConnection(number)) usable_ = false;
  if (number == 0) throw MySqlException(std::string(what) + " failed");
  throw MySqlException(mysql_error(mysql_), number, mysql_sqlstate(mysql_));
}

void MySqlPhysicalConnection::ThrowStatementError(MYSQL_STMT* statement, const char* what) {
  const unsigned number = mysql_stmt_errno(statement);
  if (number == 0) ThrowConnectionError(what);
  if (EndsConnection(number)) usable_ = false;
  throw MySqlException(mysql_stmt_error(statement), number, mysql_stmt_sqlstate(statement));
}

boost::asio::awaitable<MYSQL_STMT*> MySqlPhysicalConnection::Statement(const std::string& sql, SocketWatch& watch) {
  if (auto found = statements_.find(sql); found != statements_.end()) {
    order_.splice(order_.begin(), order_, found->second);
    co_return found->second->second;
  }
  MYSQL_STMT* statement = mysql_stmt_init(mysql_);
  if (!statement) ThrowConnectionError("Creating a statement");
  int failed = 0;
  if (const int status = mysql_stmt_prepare_start(&failed, statement, sql.data(), static_cast<unsigned long>(sql.size()))) {
    co_await watch.Finish(status, [&](int ready) { return mysql_stmt_prepare_cont(&failed, statement, ready); });
  }
  if (failed != 0) {
    const unsigned number = mysql_stmt_errno(statement);
    const std::string message = mysql_stmt_error(statement);
    const std::string state = mysql_stmt_sqlstate(statement);
    mysql_stmt_close(statement);  // never prepared on the server: nothing to send
    if (EndsConnection(number) || number == 0) usable_ = false;
    throw MySqlException(number == 0 ? "Preparing a statement failed" : message, number, state);
  }
  if (order_.size() >= kStatementCacheSize) {
    MYSQL_STMT* const oldStatement = order_.back().second;
    statements_.erase(order_.back().first);
    order_.pop_back();
    my_bool closeFailed = 0;
    if (const int status = mysql_stmt_close_start(&closeFailed, oldStatement)) {
      co_await watch.Finish(status, [&](int ready) { return mysql_stmt_close_cont(&closeFailed, oldStatement, ready); });
    }
    if (closeFailed) usable_ = false;
  }
  order_.emplace_front(sql, statement);
  statements_.emplace(order_.front().first, order_.begin());
  co_return statement;
}

boost::asio::awaitable<MySqlResultSet> MySqlPhysicalConnection::Execute(std::string_view batch,
                                                                        const MySqlParameters& parameters,
                                                                        bool allowUserVariables) {
  // The text is checked whole before anything reaches the server.
  const std::shared_ptr<const std::vector<MySqlCommandText::Statement>> prepared =
      MySqlCommandText::PrepareCached(batch, parameters, allowUserVariables);
  const std::vector<MySqlCommandText::Statement>& statements = *prepared;
  if (statements.empty()) throw MySqlException("The command text holds no statement");

  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  SocketWatch watch(executor, *this, kept_->On(executor, static_cast<int>(mysql_get_socket(mysql_))));
  MySqlResultSet result;
  for (const auto& text : statements) {
    MYSQL_STMT* statement = co_await Statement(text.Sql, watch);

    const std::size_t count = text.ParameterIndexes.size();
    if (mysql_stmt_param_count(statement) != count) {
      throw MySqlException("The statement has " + std::to_string(mysql_stmt_param_count(statement)) +
                           " placeholders for " + std::to_string(count) + " parameters");
    }
    // The library keeps pointers to these until the next bind of this statement; every
    // statement binds again before it executes.
    std::vector<MYSQL_BIND>& binds = buffers_->ParameterBinds;
    std::vector<unsigned long>& lengths = buffers_->ParameterLengths;
    std::vector<MYSQL_TIME>& times = buffers_->ParameterTimes;
    binds.assign(count, MYSQL_BIND{});
    lengths.assign(count, 0);
    times.assign(count, MYSQL_TIME{});
    for (std::size_t i = 0; i < count; ++i) {
      const MySqlParameter& parameter = parameters.Items()[static_cast<std::size_t>(text.ParameterIndexes[i])];
      MYSQL_BIND& bind = binds[i];
      bind = MYSQL_BIND{};
      // The client library only reads parameter buffers; its API is not const-correct.
      std::visit(
          [&](const auto& value) {
            using V = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<V, MySqlParameter::Null>) {
              bind.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<V, std::string>) {
              bind.buffer_type = MYSQL_TYPE_STRING;
              bind.buffer = const_cast<char*>(value.data());
              lengths[i] = static_cast<unsigned long>(value.size());
              bind.buffer_length = lengths[i];
              bind.length = &lengths[i];
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
              bind.buffer_type = MYSQL_TYPE_LONGLONG;
              bind.buffer = const_cast<std::int64_t*>(&value);
            } else if constexpr (std::is_same_v<V, std::uint64_t>) {
              bind.buffer_type = MYSQL_TYPE_LONGLONG;
              bind.buffer = const_cast<std::uint64_t*>(&value);
              bind.is_unsigned = 1;
            } else if constexpr (std::is_same_v<V, std::uint8_t>) {
              bind.buffer_type = MYSQL_TYPE_TINY;
              bind.buffer = const_cast<std::uint8_t*>(&value);
              bind.is_unsigned = 1;
            } else {
              times[i] = ToMySqlTime(value);
              bind.buffer_type = MYSQL_TYPE_DATETIME;
              bind.buffer = &times[i];
            }
          },
          parameter.Data);
    }
    if (count > 0 && mysql_stmt_bind_param(statement, binds.data()) != 0) {
      ThrowStatementError(statement, "Binding parameters");
    }
    int failed = 0;
    if (const int status = mysql_stmt_execute_start(&failed, statement)) {
      co_await watch.Finish(status, [&](int ready) { return mysql_stmt_execute_cont(&failed, statement, ready); });
    }
    if (failed != 0) ThrowStatementError(statement, "Executing a statement");

    // Every result of the statement is read (a CALL sends one per SELECT inside it and a
    // final status), or the connection could not take the next statement.
    my_bool freeFailed = 0;
    for (;;) {
      if (mysql_stmt_field_count(statement) > 0) {
        if (!result.HasResultSet) {
          co_await ReadResult(statement, result, watch);
        } else {
          if (const int status = mysql_stmt_store_result_start(&failed, statement)) {
            co_await watch.Finish(status,
                                  [&](int ready) { return mysql_stmt_store_result_cont(&failed, statement, ready); });
          }
          if (failed != 0) {
            usable_ = false;
            ThrowStatementError(statement, "Reading a result");
          }
        }
        if (const int status = mysql_stmt_free_result_start(&freeFailed, statement)) {
          co_await watch.Finish(status,
                                [&](int ready) { return mysql_stmt_free_result_cont(&freeFailed, statement, ready); });
        }
      }
      int next = 0;
      if (const int status = mysql_stmt_next_result_start(&next, statement)) {
        co_await watch.Finish(status, [&](int ready) { return mysql_stmt_next_result_cont(&next, statement, ready); });
      }
      if (next < 0) break;
      if (next > 0) ThrowStatementError(statement, "Reading the next result");
    }
    if (const int status = mysql_stmt_free_result_start(&freeFailed, statement)) {
      co_await watch.Finish(status, [&](int ready) { return mysql_stmt_free_result_cont(&freeFailed, statement, ready); });
    }
  }
  co_return result;
}

boost::asio::awaitable<void> MySqlPhysicalConnection::ReadResult(MYSQL_STMT* statement, MySqlResultSet& result,
                                                               SocketWatch& watch) {
  // Until the rows have been read to the end, a failure leaves unread data on the wire.
  usable_ = false;
  MYSQL_RES* metadata = mysql_stmt_result_metadata(statement);
  if (!metadata) ThrowStatementError(statement, "Reading result columns");
  const unsigned fieldCount = mysql_num_fields(metadata);
  const MYSQL_FIELD* fields = mysql_fetch_fields(metadata);

  result.HasResultSet = true;
  result.Columns.clear();
  // Reused: a text column's buffer keeps its room from the last result.
  std::vector<ColumnBuffer>& buffers = buffers_->Columns;
  std::vector<MYSQL_BIND>& binds = buffers_->ColumnBinds;
  buffers.resize(fieldCount);
  binds.resize(fieldCount);
  result.Columns.reserve(fieldCount);
  for (unsigned i = 0; i < fieldCount; ++i) {
    result.Columns.push_back(MySqlColumn{std::string(fields[i].name, fields[i].name_length),
                                         static_cast<int>(fields[i].type), (fields[i].flags & UNSIGNED_FLAG) != 0});
    Describe(fields[i], buffers[i], binds[i]);
  }
  mysql_free_result(metadata);
  if (mysql_stmt_bind_result(statement, binds.data()) != 0) ThrowStatementError(statement, "Binding result columns");
  // All rows come off the wire in one go; fetching them afterwards is local.
  int failed = 0;
  if (const int status = mysql_stmt_store_result_start(&failed, statement)) {
    co_await watch.Finish(status, [&](int ready) { return mysql_stmt_store_result_cont(&failed, statement, ready); });
  }
  if (failed != 0) ThrowStatementError(statement, "Reading a result");

  for (;;) {
    const int fetched = mysql_stmt_fetch(statement);
    if (fetched == MYSQL_NO_DATA) break;
    if (fetched == 1) ThrowStatementError(statement, "Fetching a row");
    MySqlResultSet::Row row;
    row.reserve(fieldCount);
    for (unsigned i = 0; i < fieldCount; ++i) {
      ColumnBuffer& column = buffers[i];
      if (column.IsNull) {
        row.emplace_back();
        continue;
      }
      switch (column.Shape) {
        case ColumnBuffer::Form::Integer:
          row.push_back(column.IsUnsigned ? MySqlValue::FromUInt64(static_cast<std::uint64_t>(column.Integer))
                                          : MySqlValue::FromInt64(column.Integer));
          break;
        case ColumnBuffer::Form::Double:
          row.push_back(MySqlValue::FromDouble(column.Double));
          break;
        case ColumnBuffer::Form::Time: {
          const MYSQL_TIME& t = column.Time;
          row.push_back(MySqlValue::FromDateTime(
              MySqlDateTime{t.year, t.month, t.day, t.hour, t.minute, t.second, t.second_part, t.neg != 0}));
          break;
        }
        case ColumnBuffer::Form::Bytes: {
          std::string bytes;
          if (column.Length <= column.Bytes.size()) {
            bytes.assign(column.Bytes.data(), column.Length);
          } else {
            // Longer than the buffer: fetch the whole value of this column once more.
            bytes.resize(column.Length);
            unsigned long length = 0;
            MYSQL_BIND whole{};
            whole.buffer_type = MYSQL_TYPE_STRING;
            whole.buffer = bytes.data();
            whole.buffer_length = column.Length;
            whole.length = &length;
            if (mysql_stmt_fetch_column(statement, &whole, i, 0) != 0) {
              ThrowStatementError(statement, "Fetching a long column");
            }
            bytes.resize(std::min(length, column.Length));
          }
          switch (column.BytesKind) {
            case MySqlValue::Kind::Decimal: row.push_back(MySqlValue::FromDecimal(std::move(bytes))); break;
            case MySqlValue::Kind::Binary: row.push_back(MySqlValue::FromBinary(std::move(bytes))); break;
            default: row.push_back(MySqlValue::FromText(std::move(bytes))); break;
          }
          break;
        }
      }
    }
    result.Rows.push_back(std::move(row));
  }
  usable_ = true;
}

}  // namespace VantorServer
