#include "http/HttpServer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>

#include "host/logging/LogScopeExecutor.h"
#include "host/AcceptLoops.h"
#include "host/Exception.h"
#include "host/WorkerPool.h"
#include "http/ConnectionDeadline.h"
#include "http/Http1Connection.h"
#include "http/Http2Connection.h"
#include "http/HttpConnectionRegistry.h"
#include "http/HttpLogScopes.h"
#include "http/PlainHttpStream.h"
#include "http/TlsContextFactory.h"
#include "http/TlsHttpStream.h"

// GCC sees the coroutine frames' allocation (Asio's recycling allocator) and release inlined
// into the coroutines below and takes them for a mismatched pair: a false alarm.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace VantorServer::Http {

namespace asio = boost::asio;
using boost::asio::ip::tcp;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kSniffBufferSize = 4096;
// One connection a turn: taking several at once queued their TLS handshakes behind each other
// on one thread (a longer tail, no higher rate).
constexpr int kConnectionsPerTurn = 1;
constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

std::atomic<std::uint64_t> g_connectionIds{0};
std::atomic<std::uint64_t> g_requestIds{0};

// A connection's handle attached for as long as the scope runs: detached before what the
// callables refer to ends, whichever way the scope is left.
class AttachedHandle {
 public:
  AttachedHandle(HttpConnectionHandle& handle, std::function<void()> shutdown, std::function<void()> abort)
      : handle_(&handle) {
    handle.Attach(std::move(shutdown), std::move(abort));
  }
  ~AttachedHandle() { Detach(); }
  AttachedHandle(const AttachedHandle&) = delete;
  AttachedHandle& operator=(const AttachedHandle&) = delete;

  void Detach() {
    if (handle_) handle_->Detach();
    handle_ = nullptr;
  }

 private:
  HttpConnectionHandle* handle_;
};

// While a connection has no protocol object yet, a stop closes its socket. The socket is only
// touched on its own executor, and forgotten before it is moved on.
class PendingSocket {
 public:
  PendingSocket(HttpConnectionHandle& handle, tcp::socket& socket)
      : socket_(std::make_shared<tcp::socket*>(&socket)),
        attached_(handle, CloseOnExecutor(socket_, socket.get_executor()),
                  CloseOnExecutor(socket_, socket.get_executor())) {}
  ~PendingSocket() { Release(); }
  PendingSocket(const PendingSocket&) = delete;
  PendingSocket& operator=(const PendingSocket&) = delete;

  // Before the socket is moved on or closed here.
  void Release() {
    attached_.Detach();
    *socket_ = nullptr;
  }

 private:
  static std::function<void()> CloseOnExecutor(std::shared_ptr<tcp::socket*> socket, asio::any_io_executor executor) {
    return [socket = std::move(socket), executor = std::move(executor)] {
      asio::post(executor, [socket] {
        boost::system::error_code ignored;
        if (*socket) (*socket)->close(ignored);
      });
    };
  }

  std::shared_ptr<tcp::socket*> socket_;  // shared with the posted closes, which may come late
  AttachedHandle attached_;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  // What a TLS end point's context was made from, so that a reload can tell a new
  // certificate from the one in use.
  struct CertificateSource {
    std::filesystem::path file;
    std::optional<std::string> password;
    std::string data;
    bool operator==(const CertificateSource&) const = default;
  };

  struct Listener {
    // As configured (port 0 stays 0); with `certificate`, changed only under Impl::mutex.
    HttpEndpoint endpoint;
    std::optional<CertificateSource> certificate;
    bool fromSection = false;
    // One loop for each thread of the pool, all on the one listening socket: every thread
    // accepts for itself and keeps what it accepted, so a new connection is neither handed to
    // another thread nor queued behind the work of a thread that happens to own the listener,
    // and a busy thread leaves the waiting connections to the others.
    std::shared_ptr<AcceptLoops> loops;
    tcp::endpoint bound;
    // Ready once every accept loop has ended; the loops' end owns the promise, so that a
    // listener may be destroyed as soon as this is ready.
    std::future<void> endedFuture;

    // The contexts of new connections, one for each worker (none: plain): the accept loop
    // copies its worker's for every connection, a reload may replace them at any time, and
    // an open connection keeps its own.
    std::shared_ptr<const TlsContexts> Tls() const {
      std::lock_guard lock(tlsMutex);
      return tls;
    }
    std::shared_ptr<asio::ssl::context> Tls(std::size_t worker) const {
      std::lock_guard lock(tlsMutex);
      return tls ? tls->For(worker) : nullptr;
    }
    void SetTls(std::shared_ptr<const TlsContexts> contexts) {
      std::lock_guard lock(tlsMutex);
      tls = std::move(contexts);
    }

   private:
    mutable std::mutex tlsMutex;
    std::shared_ptr<const TlsContexts> tls;
  };

  Impl(WorkerPool& w, HttpServerOptions o) : workers(w), options(std::move(o)) {}

  HttpLimits CurrentLimits() const { return options.limits ? options.limits() : HttpLimits{}; }

  static CertificateSource ReadCertificate(const HttpEndpoint& endpoint) {
    return {endpoint.certificateFile, endpoint.certificatePassword, TlsContextFactory::ReadFile(endpoint.certificateFile)};
  }
  std::shared_ptr<const TlsContexts> MakeTls(const CertificateSource& source) const {
    return TlsContextFactory::FromPkcs12Data(source.data, source.file, source.password, workers.Size());
  }
  // What a reload does to the section's listeners, worked out while the server goes on
  // unchanged: each new section end point either keeps the socket of the listener at `kept`
  // (an index in `listeners`) or has one `made` for it; the section's listeners at `closed`
  // are no longer configured.
  struct ReloadPlan {
    struct Step {
      std::size_t kept = 0;
      std::unique_ptr<Listener> made;  // bound, not accepting yet; none for a kept listener
      std::optional<CertificateSource> certificate;
      std::shared_ptr<const TlsContexts> tls;
      bool tlsChanged = false;  // new connections of the kept listener get `tls`
    };
    std::vector<Step> steps;  // one for each new section end point, in their order
    std::vector<std::size_t> closed;
  };

  // Loads the certificate and binds, or throws; the listener does not accept yet.
  std::unique_ptr<Listener> MakeListener(const HttpEndpoint& endpoint, bool fromSection);
  // Reads the certificates and binds what is new, or throws, having changed nothing.
  ReloadPlan PlanReload(const std::vector<HttpEndpoint>& sectionEndpoints);
  // Carries out the plan: cannot fail. The listeners closed are moved to `removed`.
  ReloadResult ApplyReload(ReloadPlan plan, const std::vector<HttpEndpoint>& sectionEndpoints,
                           std::vector<std::unique_ptr<Listener>>& removed);
  // Logs "Now listening on" and starts accepting.
  void Launch(Listener& listener);
  static void Close(Listener& listener);

  void Spawn(tcp::socket socket, std::size_t worker, const Listener& listener, const tcp::endpoint& peer);
  // `endpoints` as the accept gave them: no system call per connection to ask again.
  asio::awaitable<void> Serve(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                              ConnectionEndpoints endpoints);
  asio::awaitable<void> ServePlain(tcp::socket socket, std::uint64_t id, const HttpLimits& limits,
                                   HttpConnectionHandle& handle, const ConnectionEndpoints& endpoints);
  asio::awaitable<void> ServeTls(tcp::socket socket, asio::ssl::context& tls, std::uint64_t id,
                                 const HttpLimits& limits, HttpConnectionHandle& handle,
                                 const ConnectionEndpoints& endpoints);
  template <class Stream>
  asio::awaitable<void> RunHttp2(Stream stream, std::string received, std::uint64_t id, const HttpLimits& limits,
                                 HttpConnectionHandle& handle, const ConnectionEndpoints& endpoints);
  asio::awaitable<void> RunHttp1(std::unique_ptr<HttpStream> stream, std::string received, std::uint64_t id,
                                 const HttpLimits& limits, HttpConnectionHandle& handle,
                                 const ConnectionEndpoints& endpoints,
                                 std::optional<std::chrono::steady_clock::time_point> firstByteAt = std::nullopt);

  void LogDebug(std::string_view text, std::uint64_t id, std::string_view detail) const {
    if (options.logger) options.logger->LogDebug(text, id, detail);
  }

  WorkerPool& workers;
  // Start, Stop and Reload hold it while they change the listeners; the accept loops and
  // the connections never take it.
  std::mutex mutex;
  HttpServerOptions options;
  HttpConnectionRegistry registry;
  std::vector<std::unique_ptr<Listener>> listeners;
  // Removed by a reload whose accept loops had not ended yet; kept until they have.
  std::vector<std::unique_ptr<Listener>> retired;
  bool started = false;
  bool stopped = false;
};

HttpServer::HttpServer(WorkerPool& workers, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(workers, std::move(options))) {}

HttpServer::~HttpServer() { Stop(); }

std::uint64_t HttpServer::NextConnectionId() { return ++g_connectionIds; }

std::uint64_t HttpServer::NextRequestId() {
  // Each thread takes ids in blocks, so that threads do not contend for one counter on every
  // request; ids stay unique for the life of the process, only not in time order.
  constexpr std::uint64_t kBlock = 1024;
  thread_local std::uint64_t next = 0;
  thread_local std::uint64_t end = 0;
  if (next == end) {
    next = g_requestIds.fetch_add(kBlock, std::memory_order_relaxed) + 1;
    end = next + kBlock;
  }
  return next++;
}

std::unique_ptr<HttpServer::Impl::Listener> HttpServer::Impl::MakeListener(const HttpEndpoint& endpoint,
                                                                           bool fromSection) {
  auto listener = std::make_unique<Listener>();
  listener->endpoint = endpoint;
  listener->fromSection = fromSection;
  if (endpoint.tls) {
    listener->certificate = ReadCertificate(endpoint);
    listener->SetTls(MakeTls(*listener->certificate));
  }
  tcp::acceptor acceptor(workers.Context(0));
  try {
    acceptor.open(endpoint.address.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint.address);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& failure) {
    throw Exception("Failed to bind to address " + HttpEndpoint::Url(endpoint.address, endpoint.tls) + ": " +
                    failure.code().message() + ".");
  }
  listener->bound = acceptor.local_endpoint();
  // The loops hold the server only weakly: a listener belongs to it, and a stop that gave up
  // waiting for them must not keep it from being destroyed. While the server is there, so is
  // the listener: it is destroyed only once its loops have ended.
  const Listener* accepting = listener.get();
  AcceptLoops::Failed failed = [weak = weak_from_this(), accepting](const boost::system::error_code& error) {
    // Out of file descriptors or memory: tried again shortly instead of spinning.
    if (const auto self = weak.lock()) {
      self->LogDebug("Accept failed on listener {Listener}: {Error}", accepting->bound.port(), error.message());
    }
  };
  try {
    listener->loops = std::make_shared<AcceptLoops>(
        workers, std::move(acceptor), kConnectionsPerTurn,
        [weak = weak_from_this(), accepting, failed](asio::io_context& context, std::size_t worker, int fd,
                                                     const tcp::endpoint& peer) {
          const auto self = weak.lock();
          tcp::socket socket(context);
          boost::system::error_code error;
          if (self) socket.assign(accepting->bound.protocol(), fd, error);
          if (self && !error) {
            self->Spawn(std::move(socket), worker, *accepting, peer);
            return;
          }
          ::close(fd);
          if (error) failed(error);
        },
        failed, kAcceptRetryDelay);
  } catch (const boost::system::system_error& failure) {
    throw Exception("Failed to bind to address " + HttpEndpoint::Url(endpoint.address, endpoint.tls) + ": " +
                    failure.code().message() + ".");
  }
  return listener;
}

void HttpServer::Impl::Launch(Listener& listener) {
  if (options.lifetimeLogger) {
    options.lifetimeLogger->LogInformation("Now listening on: {address}",
                                           HttpEndpoint::Url(listener.bound, listener.endpoint.tls));
  }
  auto ended = std::make_shared<std::promise<void>>();
  listener.endedFuture = ended->get_future();
  listener.loops->Start([ended] { ended->set_value(); });
}

void HttpServer::Impl::Close(Listener& listener) { listener.loops->Close(); }

void HttpServer::Start() {
  Impl& impl = *impl_;
  std::lock_guard lock(impl.mutex);
  if (impl.started) return;
  // Everything that can fail is done before the first accept, so that a failed start leaves
  // nothing running: the listeners made so far close as they go, and a reload afterwards
  // binds nothing.
  std::vector<std::unique_ptr<Impl::Listener>> made;
  for (const HttpEndpoint& endpoint : impl.options.endpoints) made.push_back(impl.MakeListener(endpoint, false));
  for (const HttpEndpoint& endpoint : impl.options.sectionEndpoints) made.push_back(impl.MakeListener(endpoint, true));
  impl.started = true;
  impl.listeners = std::move(made);
  for (auto& listener : impl.listeners) impl.Launch(*listener);
}

void HttpServer::Stop() {
  Impl& impl = *impl_;
  std::vector<Impl::Listener*> all;
  {
    // A reload in progress finishes first; one that comes later finds the server stopped,
    // so the lists stay as they are from here on.
    std::lock_guard lock(impl.mutex);
    if (!impl.started || impl.stopped) return;
    impl.stopped = true;
    for (auto& listener : impl.listeners) all.push_back(listener.get());
    for (auto& listener : impl.retired) all.push_back(listener.get());
  }
  const HttpLimits limits = impl.CurrentLimits();
  const auto deadline = std::chrono::steady_clock::now() + limits.shutdownGracePeriod;

  for (Impl::Listener* listener : all) Impl::Close(*listener);
  for (Impl::Listener* listener : all) listener->endedFuture.wait_until(deadline);

  impl.registry.ShutdownAll();
  if (!impl.registry.WaitUntilEmpty(deadline)) {
    impl.registry.AbortAll();
    impl.registry.WaitUntilEmpty(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
}

HttpServer::ReloadResult HttpServer::Reload(std::vector<HttpEndpoint> sectionEndpoints) {
  Impl& impl = *impl_;
  std::lock_guard lock(impl.mutex);
  if (impl.stopped) {
    ReloadResult stopped;
    stopped.stopped = true;
    return stopped;
  }
  if (!impl.started) {
    impl.options.sectionEndpoints = std::move(sectionEndpoints);
    return {};
  }
  std::erase_if(impl.retired, [](const std::unique_ptr<Impl::Listener>& listener) {
    return listener->endedFuture.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  // First everything that can fail, while the server goes on unchanged; then the switch.
  Impl::ReloadPlan plan = impl.PlanReload(sectionEndpoints);
  std::vector<std::unique_ptr<Impl::Listener>> removed;
  ReloadResult result = impl.ApplyReload(std::move(plan), sectionEndpoints, removed);
  impl.options.sectionEndpoints = std::move(sectionEndpoints);

  // Until the removed accept loops have ended, a connection may still be taken from the
  // backlog; waiting here makes "removed" mean "refused from now on".
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (auto& listener : removed) {
    if (listener->endedFuture.wait_until(deadline) != std::future_status::ready) {
      impl.retired.push_back(std::move(listener));
    }
  }
  return result;
}

// An end point whose address is still configured keeps its socket (matched one to one, so a
// repeated address fails to bind as at start); the others are bound anew.
HttpServer::Impl::ReloadPlan HttpServer::Impl::PlanReload(const std::vector<HttpEndpoint>& sectionEndpoints) {
  ReloadPlan plan;
  std::vector<bool> taken(listeners.size(), false);
  for (const HttpEndpoint& endpoint : sectionEndpoints) {
    ReloadPlan::Step step;
    std::size_t match = 0;
    while (match < listeners.size() && (taken[match] || !listeners[match]->fromSection ||
                                        listeners[match]->endpoint.address != endpoint.address)) {
      ++match;
    }
    if (match == listeners.size()) {
      step.made = MakeListener(endpoint, true);
    } else {
      taken[match] = true;
      step.kept = match;
      const Listener& kept = *listeners[match];
      if (endpoint.tls) {
        step.certificate = ReadCertificate(endpoint);
        if (kept.certificate == step.certificate) {
          step.tls = kept.Tls();
        } else {
          step.tls = MakeTls(*step.certificate);
          step.tlsChanged = true;
        }
      } else {
        step.tlsChanged = kept.endpoint.tls;
      }
    }
    plan.steps.push_back(std::move(step));
  }
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    if (listeners[i]->fromSection && !taken[i]) plan.closed.push_back(i);
  }
  return plan;
}

// The program's end points first as always, then the section's in their new order.
HttpServer::ReloadResult HttpServer::Impl::ApplyReload(ReloadPlan plan,
                                                       const std::vector<HttpEndpoint>& sectionEndpoints,
                                                       std::vector<std::unique_ptr<Listener>>& removed) {
  ReloadResult result;
  std::vector<std::unique_ptr<Listener>> next;
  next.reserve(listeners.size() + plan.steps.size());
  removed.reserve(plan.closed.size());
  for (auto& listener : listeners) {
    if (!listener->fromSection) next.push_back(std::move(listener));
  }
  for (const std::size_t closed : plan.closed) {
    Listener& listener = *listeners[closed];
    result.removed.push_back(HttpEndpoint::Url(listener.bound, listener.endpoint.tls));
    Close(listener);
    removed.push_back(std::move(listeners[closed]));
  }
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    ReloadPlan::Step& step = plan.steps[i];
    if (step.made) {
      result.added.push_back(HttpEndpoint::Url(step.made->bound, step.made->endpoint.tls));
      Launch(*step.made);
      next.push_back(std::move(step.made));
      continue;
    }
    Listener& listener = *listeners[step.kept];
    listener.endpoint = sectionEndpoints[i];
    listener.certificate = std::move(step.certificate);
    if (step.tlsChanged) {
      listener.SetTls(std::move(step.tls));
      result.changed.push_back(HttpEndpoint::Url(listener.bound, listener.endpoint.tls));
    }
    next.push_back(std::move(listeners[step.kept]));
  }
  listeners = std::move(next);
  return result;
}

std::vector<tcp::endpoint> HttpServer::BoundEndpoints() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<tcp::endpoint> bound;
  for (const auto& listener : impl_->listeners) bound.push_back(listener->bound);
  return bound;
}

std::size_t HttpServer::ConnectionCount() const { return impl_->registry.Count(); }

void HttpServer::Impl::Spawn(tcp::socket socket, std::size_t worker, const Listener& listener,
                             const tcp::endpoint& peer) {
  const auto executor = socket.get_executor();
  const ConnectionEndpoints endpoints{peer};
  SpawnWithLogScopes(executor, Serve(std::move(socket), listener.Tls(worker), endpoints), [self = shared_from_this()](std::exception_ptr failure) {
    if (!failure || !self->options.logger) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      self->options.logger->Log(LogLevel::Error, e, "The connection failed unexpectedly.");
    } catch (...) {
    }
  });
}

asio::awaitable<void> HttpServer::Impl::Serve(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                                              ConnectionEndpoints endpoints) {
  const auto self = shared_from_this();
  const std::uint64_t id = NextConnectionId();
  [[maybe_unused]] HttpLogScopes::Scope scope = HttpLogScopes::OpenConnectionScope(id);
  const HttpLimits limits = CurrentLimits();
  const std::shared_ptr<HttpConnectionHandle> handle = registry.TryAdd(id, limits.maxConcurrentConnections);
  if (!handle) {
    LogDebug("Connection id \"{ConnectionId}\" refused: {Reason}", id, "too many connections or stopping");
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  struct Registration {
    HttpConnectionRegistry& registry;
    std::uint64_t id;
    ~Registration() { registry.Remove(id); }
  } registration{registry, id};

  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (tls) {
    co_await ServeTls(std::move(socket), *tls, id, limits, *handle, endpoints);
  } else {
    co_await ServePlain(std::move(socket), id, limits, *handle, endpoints);
  }
}

asio::awaitable<void> HttpServer::Impl::ServePlain(tcp::socket socket, std::uint64_t id, const HttpLimits& limits,
                                                   HttpConnectionHandle& handle, const ConnectionEndpoints& endpoints) {
  const auto executor = socket.get_executor();
  PendingSocket pending(handle, socket);

  // Prior-knowledge HTTP/2 starts with the client preface; anything else is HTTP/1.1. Read
  // until the bytes differ from the preface or the whole preface is there.
  std::string received;
  bool http2 = false;
  std::optional<std::chrono::steady_clock::time_point> firstByteAt;
  {
    ConnectionDeadline deadline(executor, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    deadline.ExpireAfter(limits.requestHeadersTimeout);
    for (;;) {
      const std::size_t had = received.size();
      received.resize(had + kSniffBufferSize);
      const asio::mutable_buffer space(received.data() + had, kSniffBufferSize);
      boost::system::error_code error;
      std::size_t read = 0;
      if (had == 0) {
        // A client sends its request as soon as it is connected, so a connection that waited
        // to be taken usually has it already: take it at once. One just made may not yet: the
        // other connections' ready work runs once, and by then it is usually there, without a
        // wait in the event loop.
        read = ReceiveNow(socket, space, error);
        if (!error && read == 0) {
          co_await asio::post(asio::use_awaitable);
          read = ReceiveNow(socket, space, error);
        }
      }
      if (!error && read == 0) {
        std::tie(error, read) = co_await socket.async_read_some(space, asio::as_tuple(asio::use_awaitable));
      }
      received.resize(had + read);
      if (had == 0 && read > 0) firstByteAt = std::chrono::steady_clock::now();
      if (error) {
        pending.Release();
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return;
      }
      const std::size_t compared = std::min(received.size(), kHttp2Preface.size());
      if (std::string_view(received).substr(0, compared) != kHttp2Preface.substr(0, compared)) break;
      if (compared == kHttp2Preface.size()) {
        http2 = true;
        break;
      }
    }
  }
  pending.Release();

  if (http2) {
    co_await RunHttp2(std::move(socket), std::move(received), id, limits, handle, endpoints);
  } else {
    co_await RunHttp1(std::make_unique<PlainHttpStream>(std::move(socket)), std::move(received), id, limits, handle,
                      endpoints, firstByteAt);
  }
}

asio::awaitable<void> HttpServer::Impl::ServeTls(tcp::socket socket, asio::ssl::context& tls, std::uint64_t id,
                                                 const HttpLimits& limits, HttpConnectionHandle& handle,
                                                 const ConnectionEndpoints& endpoints) {
  const auto executor = socket.get_executor();
  TlsHttpStream::Stream stream(std::move(socket), tls);
  PendingSocket pending(handle, stream.next_layer());
  boost::system::error_code handshakeError;
  {
    ConnectionDeadline deadline(executor, [&stream] {
      boost::system::error_code ignored;
      stream.next_layer().close(ignored);
    });
    deadline.ExpireAfter(limits.requestHeadersTimeout);
    handshakeError = co_await stream.Handshake(asio::ssl::stream_base::server);
  }
  pending.Release();
  if (handshakeError) {
    LogDebug("Connection id \"{ConnectionId}\" failed the TLS handshake: {Error}", id, handshakeError.message());
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
    co_return;
  }

  if (TlsContextFactory::SelectedProtocol(stream.native_handle()) == "h2") {
    co_await RunHttp2(std::move(stream), std::string(), id, limits, handle, endpoints);
  } else {
    co_await RunHttp1(std::make_unique<TlsHttpStream>(std::move(stream)), std::string(), id, limits, handle, endpoints);
  }
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::RunHttp2(Stream stream, std::string received, std::uint64_t id,
                                                 const HttpLimits& limits, HttpConnectionHandle& handle,
                                                 const ConnectionEndpoints& endpoints) {
  Http2ConnectionOptions connectionOptions{limits, options.dispatcher, id, &HttpServer::NextRequestId, options.logger,
                                           endpoints};
  Http2Connection connection(std::move(stream), std::move(received), std::move(connectionOptions));
  const AttachedHandle attached(
      handle, [&connection] { connection.Shutdown(); }, [&connection] { connection.Abort(); });
  co_await connection.Run();
}

asio::awaitable<void> HttpServer::Impl::RunHttp1(std::unique_ptr<HttpStream> stream, std::string received,
                                                 std::uint64_t id, const HttpLimits& limits,
                                                 HttpConnectionHandle& handle, const ConnectionEndpoints& endpoints,
                                                 std::optional<std::chrono::steady_clock::time_point> firstByteAt) {
  Http1ConnectionOptions connectionOptions{limits,         options.dispatcher, id, &HttpServer::NextRequestId,
                                           options.logger, firstByteAt,        endpoints};
  auto connection = std::make_shared<Http1Connection>(std::move(stream), std::move(received), std::move(connectionOptions));
  // The connection's own Shutdown and Abort hold it only weakly, so they are safe to call
  // at any time.
  const AttachedHandle attached(
      handle, [connection = std::weak_ptr(connection)] { if (auto c = connection.lock()) c->Shutdown(); },
      [connection = std::weak_ptr(connection)] { if (auto c = connection.lock()) c->Abort(); });
  co_await connection->Run();
}

}  // namespace VantorServer::Http
