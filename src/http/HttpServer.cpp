#include "http/HttpServer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <string_view>

#include "host/logging/LogScopeExecutor.h"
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

std::atomic<std::uint64_t> g_connectionIds{0};
std::atomic<std::uint64_t> g_requestIds{0};

// While a connection has no protocol object yet, a stop closes its socket. The socket is
// only touched on its own executor, and forgotten before it is moved on.
struct PendingSocket {
  tcp::socket* socket = nullptr;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  struct Listener {
    HttpEndpoint endpoint;
    std::shared_ptr<asio::ssl::context> tls;
    std::unique_ptr<tcp::acceptor> acceptor;
    tcp::endpoint bound;
    std::promise<void> ended;
    std::future<void> endedFuture;
  };

  Impl(WorkerPool& w, HttpServerOptions o) : workers(w), options(std::move(o)) {}

  HttpLimits CurrentLimits() const { return options.limits ? options.limits() : HttpLimits{}; }

  asio::awaitable<void> AcceptLoop(Listener& listener);
  asio::awaitable<void> Serve(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls);
  asio::awaitable<void> ServePlain(tcp::socket socket, std::uint64_t id, const HttpLimits& limits,
                                   HttpConnectionHandle& handle);
  asio::awaitable<void> ServeTls(tcp::socket socket, asio::ssl::context& tls, std::uint64_t id,
                                 const HttpLimits& limits, HttpConnectionHandle& handle);
  template <class Stream>
  asio::awaitable<void> RunHttp2(Stream stream, std::string received, std::uint64_t id, const HttpLimits& limits,
                                 HttpConnectionHandle& handle);
  asio::awaitable<void> RunHttp1(std::unique_ptr<HttpStream> stream, std::string received, std::uint64_t id,
                                 const HttpLimits& limits, HttpConnectionHandle& handle);

  void LogDebug(std::string_view text, std::uint64_t id, std::string_view detail) const {
    if (options.logger) options.logger->LogDebug(text, id, detail);
  }

  WorkerPool& workers;
  HttpServerOptions options;
  HttpConnectionRegistry registry;
  std::vector<std::unique_ptr<Listener>> listeners;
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

void HttpServer::Start() {
  Impl& impl = *impl_;
  if (impl.started) return;
  impl.started = true;
  // Everything that can fail is done before the first accept, so that a failed start leaves
  // nothing running.
  for (const HttpEndpoint& endpoint : impl.options.endpoints) {
    auto listener = std::make_unique<Impl::Listener>();
    listener->endpoint = endpoint;
    if (endpoint.tls) {
      listener->tls = TlsContextFactory::FromPkcs12(endpoint.certificateFile, endpoint.certificatePassword);
    }
    asio::io_context& context = impl.workers.Context(impl.listeners.size());
    listener->acceptor = std::make_unique<tcp::acceptor>(context);
    tcp::acceptor& acceptor = *listener->acceptor;
    try {
      acceptor.open(endpoint.address.protocol());
      acceptor.set_option(asio::socket_base::reuse_address(true));
      acceptor.bind(endpoint.address);
      acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& failure) {
      for (auto& bound : impl.listeners) bound->acceptor->close();
      impl.listeners.clear();
      throw Exception("Failed to bind to address " + HttpEndpoint::Url(endpoint.address, endpoint.tls) + ": " +
                      failure.code().message() + ".");
    }
    listener->bound = acceptor.local_endpoint();
    listener->endedFuture = listener->ended.get_future();
    impl.listeners.push_back(std::move(listener));
  }
  for (auto& listener : impl.listeners) {
    if (impl.options.lifetimeLogger) {
      impl.options.lifetimeLogger->LogInformation("Now listening on: {address}",
                                                  HttpEndpoint::Url(listener->bound, listener->endpoint.tls));
    }
    Impl::Listener* raw = listener.get();
    asio::co_spawn(listener->acceptor->get_executor(), impl.AcceptLoop(*raw),
                   [raw](std::exception_ptr) { raw->ended.set_value(); });
  }
}

void HttpServer::Stop() {
  Impl& impl = *impl_;
  if (!impl.started || impl.stopped) return;
  impl.stopped = true;
  const HttpLimits limits = impl.CurrentLimits();
  const auto deadline = std::chrono::steady_clock::now() + limits.shutdownGracePeriod;

  for (auto& listener : impl.listeners) {
    tcp::acceptor* acceptor = listener->acceptor.get();
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
  for (auto& listener : impl.listeners) listener->endedFuture.wait_until(deadline);

  impl.registry.ShutdownAll();
  if (!impl.registry.WaitUntilEmpty(deadline)) {
    impl.registry.AbortAll();
    impl.registry.WaitUntilEmpty(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  }
}

std::vector<tcp::endpoint> HttpServer::BoundEndpoints() const {
  std::vector<tcp::endpoint> bound;
  for (const auto& listener : impl_->listeners) bound.push_back(listener->bound);
  return bound;
}

std::size_t HttpServer::ConnectionCount() const { return impl_->registry.Count(); }

asio::awaitable<void> HttpServer::Impl::AcceptLoop(Listener& listener) {
  const auto self = shared_from_this();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto [error, socket] =
        co_await listener.acceptor->async_accept(workers.NextContext(), asio::as_tuple(asio::use_awaitable));
    if (error) {
      if (error == asio::error::operation_aborted || !listener.acceptor->is_open()) co_return;
      // Out of file descriptors or memory: try again shortly instead of spinning.
      LogDebug("Accept failed on listener {Listener}: {Error}", listener.bound.port(), error.message());
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    const auto executor = socket.get_executor();
    SpawnWithLogScopes(executor, Serve(std::move(socket), listener.tls), [self](std::exception_ptr failure) {
      if (!failure || !self->options.logger) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        self->options.logger->Log(LogLevel::Error, e, "The connection failed unexpectedly.");
      } catch (...) {
      }
    });
  }
}

asio::awaitable<void> HttpServer::Impl::Serve(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls) {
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
    co_await ServeTls(std::move(socket), *tls, id, limits, *handle);
  } else {
    co_await ServePlain(std::move(socket), id, limits, *handle);
  }
}

asio::awaitable<void> HttpServer::Impl::ServePlain(tcp::socket socket, std::uint64_t id, const HttpLimits& limits,
                                                   HttpConnectionHandle& handle) {
  const auto executor = socket.get_executor();
  auto pending = std::make_shared<PendingSocket>(PendingSocket{&socket});
  auto close = [pending, executor] {
    asio::post(executor, [pending] {
      boost::system::error_code ignored;
      if (pending->socket) pending->socket->close(ignored);
    });
  };
  handle.Attach(close, close);

  // Prior-knowledge HTTP/2 starts with the client preface; anything else is HTTP/1.1. Read
  // until the bytes differ from the preface or the whole preface is there.
  std::string received;
  bool http2 = false;
  {
    ConnectionDeadline deadline(executor, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    deadline.ExpireAfter(limits.requestHeadersTimeout);
    for (;;) {
      const std::size_t had = received.size();
      received.resize(had + kSniffBufferSize);
      auto [error, read] =
          co_await socket.async_read_some(asio::buffer(received.data() + had, kSniffBufferSize), asio::as_tuple(asio::use_awaitable));
      received.resize(had + read);
      if (error) {
        handle.Detach();
        pending->socket = nullptr;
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
  handle.Detach();
  pending->socket = nullptr;

  if (http2) {
    co_await RunHttp2(std::move(socket), std::move(received), id, limits, handle);
  } else {
    co_await RunHttp1(std::make_unique<PlainHttpStream>(std::move(socket)), std::move(received), id, limits, handle);
  }
}

asio::awaitable<void> HttpServer::Impl::ServeTls(tcp::socket socket, asio::ssl::context& tls, std::uint64_t id,
                                                 const HttpLimits& limits, HttpConnectionHandle& handle) {
  const auto executor = socket.get_executor();
  TlsHttpStream::Stream stream(std::move(socket), tls);
  auto pending = std::make_shared<PendingSocket>(PendingSocket{&stream.next_layer()});
  auto close = [pending, executor] {
    asio::post(executor, [pending] {
      boost::system::error_code ignored;
      if (pending->socket) pending->socket->close(ignored);
    });
  };
  handle.Attach(close, close);
  boost::system::error_code handshakeError;
  {
    ConnectionDeadline deadline(executor, [&stream] {
      boost::system::error_code ignored;
      stream.next_layer().close(ignored);
    });
    deadline.ExpireAfter(limits.requestHeadersTimeout);
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    handshakeError = error;
  }
  handle.Detach();
  pending->socket = nullptr;
  if (handshakeError) {
    LogDebug("Connection id \"{ConnectionId}\" failed the TLS handshake: {Error}", id, handshakeError.message());
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
    co_return;
  }

  if (TlsContextFactory::SelectedProtocol(stream.native_handle()) == "h2") {
    co_await RunHttp2(std::move(stream), std::string(), id, limits, handle);
  } else {
    co_await RunHttp1(std::make_unique<TlsHttpStream>(std::move(stream)), std::string(), id, limits, handle);
  }
}

template <class Stream>
asio::awaitable<void> HttpServer::Impl::RunHttp2(Stream stream, std::string received, std::uint64_t id,
                                                 const HttpLimits& limits, HttpConnectionHandle& handle) {
  Http2ConnectionOptions connectionOptions{limits, options.dispatcher, id, &HttpServer::NextRequestId, options.logger};
  Http2Connection connection(std::move(stream), std::move(received), std::move(connectionOptions));
  handle.Attach([&connection] { connection.Shutdown(); }, [&connection] { connection.Abort(); });
  std::exception_ptr failure;
  try {
    co_await connection.Run();
  } catch (...) {
    failure = std::current_exception();
  }
  handle.Detach();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> HttpServer::Impl::RunHttp1(std::unique_ptr<HttpStream> stream, std::string received,
                                                 std::uint64_t id, const HttpLimits& limits,
                                                 HttpConnectionHandle& handle) {
  Http1ConnectionOptions connectionOptions{limits, options.dispatcher, id, &HttpServer::NextRequestId, options.logger};
  auto connection = std::make_shared<Http1Connection>(std::move(stream), std::move(received), std::move(connectionOptions));
  // The connection's own Shutdown and Abort hold it only weakly, so they are safe to call
  // at any time.
  handle.Attach([connection = std::weak_ptr(connection)] { if (auto c = connection.lock()) c->Shutdown(); },
                [connection = std::weak_ptr(connection)] { if (auto c = connection.lock()) c->Abort(); });
  std::exception_ptr failure;
  try {
    co_await connection->Run();
  } catch (...) {
    failure = std::current_exception();
  }
  handle.Detach();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace VantorServer::Http
