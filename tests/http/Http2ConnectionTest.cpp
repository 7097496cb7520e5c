/*
 * Drives an HTTP/2 server connection over real loopback sockets and checks what a peer sees. A
 * test server runs its own event loop on a second thread, accepts sockets, hands each to a
 * connection object and awaits its run, while a coroutine dispatcher picks its behaviour from the
 * request path. The test thread plays the peer, with a well-behaved client or with hand-built
 * frames. The two sides meet in atomic counters and in lists behind a mutex, so tests first wait
 * for a counter to show that a handler has begun, and then reset, shut down or cancel. Handlers
 * can outlive their connection, which is why ended connections and finished handlers are counted
 * apart.
 */
#include "http/Http2Connection.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "http/Http2TestClient.h"
#include "http/HttpStatusException.h"
#include "support/ChildProcess.h"

namespace VantorServer::Http {
namespace {

namespace asio = boost::asio;
using Testing::Http2RawClient;
using Testing::Http2TestClient;
using namespace std::chrono_literals;

// Makes a co_await return its error code in a tuple instead of throwing. The accept loop and the
// handshake can then end quietly with co_return, and a pause can ignore that its timer was
// cancelled.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Takes the first "key=" in the query and reads digits up to the first other character: for
// "n=20&x=1" and "n" the rest is "20&x=1", which gives 20. A missing key, no digits or a number
// too large for 64 bits gives 0.
std::uint64_t QueryNumber(std::string_view query, std::string_view key) {
  const auto start = query.find(std::string(key) + "=");
  if (start == std::string_view::npos) return 0;
  std::uint64_t value = 0;
  const auto text = query.substr(start + key.size() + 1);
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The letters step by 7, and each row of 26 is shifted by one more: 0 gives 'a', 1 gives 'h', 26
// gives (182 + 1) % 26 = 1, so 'b'. The text repeats after 26 * 26 = 676 characters, so a lost or
// swapped piece of 16,384 bytes, which is no multiple of 676, changes what a test compares.
std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

// Polls on the calling thread, so whatever the condition reads from the server must be atomic or
// taken under a lock. The condition is tested before the deadline, so it runs at least once and
// once more after the last sleep. False means that the time ran out.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A self-signed certificate for 127.0.0.1, made once for the whole test program.
struct Certificate {
  std::filesystem::path folder;
  std::filesystem::path cert;
  std::filesystem::path key;

  static const Certificate& Get() {
    // A function-local static is initialised once even if several threads arrive together. If Make
    // throws, nothing is stored and the next call tries again.
    static const Certificate certificate = Make();
    return certificate;
  }

 private:
  static Certificate Make() {
    // mkdtemp writes the folder's real name over the X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/vantor-h2-XXXXXX";
    Certificate result;
    result.folder = mkdtemp(pattern);
    result.cert = result.folder / "cert.pem";
    result.key = result.folder / "key.pem";
    // The option -nodes leaves the key without a passphrase, so the server's TLS context can load
    // it with no password callback.
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=127.0.0.1 -keyout " + result.key.string() + " -out " + result.cert.string() +
                                " 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return result;
  }
};

// Keeps every line written through it, rendered.
class CapturingLogger : public ILogger {
 public:
  bool IsEnabled(LogLevel) const override { return true; }
  void Write(LogLevel level, int, std::string_view messageTemplate, std::span<const LogValue> args,
             const std::exception*) override {
    // The server's thread writes while a test may read, hence the lock. The arguments are only a
    // view, so the line is rendered to a string of its own before this call returns.
    std::lock_guard lock(mutex_);
    lines_.emplace_back(level, RenderTemplate(messageTemplate, args));
  }
  // Returns a copy, so a test can walk the lines without holding the lock while the server goes on
  // logging.
  std::vector<std::pair<LogLevel, std::string>> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

// Accepts on 127.0.0.1 and serves every connection with Http2Connection and a dispatcher that
// echoes, waits or fails as the path asks.
class Http2TestServer {
 public:
  // Tests fill this by position, as in {HttpLimits{}, false, true, nullptr}. Swapping the two
  // flags would still compile and would silently turn a sniffing server into a TLS one.
  struct Setup {
    HttpLimits limits;
    bool tls = false;
    bool sniffPreface = false;  // read the preface here, as the plain end point does, and hand it over
    LoggerPtr logger;
  };

  // Port 0 lets the system choose a free port, which Port() reads back. The acceptor listens as
  // soon as it is built, so a client may connect before the server's thread has started to run.
  explicit Http2TestServer(Setup setup)
      : setup_(std::move(setup)), acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
    if (setup_.tls) {
      const auto& certificate = Certificate::Get();
      serverTls_.use_certificate_chain_file(certificate.cert.string());
      serverTls_.use_private_key_file(certificate.key.string(), asio::ssl::context::pem);
      SSL_CTX_set_alpn_select_cb(serverTls_.native_handle(), &SelectH2, nullptr);
      // The certificate is self-signed, so the client could not verify it against any authority.
      clientTls_.set_verify_mode(asio::ssl::verify_none);
    }
    // The accept coroutine is queued before the thread starts, because run() returns at once when
    // the context has no work.
    asio::co_spawn(context_, Accept(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }

  // stop() makes run() return without waiting for unfinished handlers, and the join then
  // guarantees that nothing uses the members while they are destroyed. Without the join, the
  // destructor of a joinable std::thread would end the program.
  ~Http2TestServer() {
    release_ = true;
    context_.stop();
    thread_.join();
  }

  std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // Null for a plain server, so a parameterised test can pass the result to its client in both
  // variants.
  asio::ssl::context* ClientTls() { return setup_.tls ? &clientTls_ : nullptr; }

  // Waits until Serve has published the connection, which for TLS is after the handshake, and
  // returns null if that takes longer than WaitFor's limit. Entries are not removed when a
  // connection ends, so an index stays valid and the object can still be called.
  std::shared_ptr<Http2Connection> Connection(std::size_t index) {
    std::shared_ptr<Http2Connection> connection;
    WaitFor([&] {
      std::lock_guard lock(mutex_);
      if (connections_.size() > index) connection = connections_[index];
      return connection != nullptr;
    });
    return connection;
  }

  // Cancels the task that awaits the index-th connection's Run, as a caller may.
  void CancelRun(std::size_t index) {
    // The signal is emitted on the server's thread, where the cancelled coroutine runs, because a
    // cancellation signal must not be used from two threads at once. The index counts accepted
    // sockets and must already exist, so a test first waits for a request to start.
    asio::post(context_, [this, index] {
      auto signal = cancels_.begin();
      std::advance(signal, index);
      signal->emit(asio::cancellation_type::terminal);
    });
  }

  // Raised when a handler is entered, whereas finished is raised just before a handler returns its
  // response. A handler that throws therefore counts as started but not as finished.
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  // One text that every answer of "/shared" sends; larger than a frame and the stream window.
  const std::shared_ptr<const std::string> sharedText = std::make_shared<const std::string>(Pattern(200'000));
  // Raised after Run has returned. A socket whose TLS handshake or preface read failed does not
  // get that far and is not counted.
  std::atomic<int> connectionsEnded{0};
  // Ends the "/hang" handlers at their next poll. Tests set it when they want those handlers to
  // answer.
  std::atomic<bool> release_{false};
  std::atomic<int> inside{0};
  std::vector<std::uint64_t> RequestIds() {
    std::lock_guard lock(mutex_);
    return requestIds_;
  }

 private:
  // Walks the client's ALPN list, in which a length byte stands before each name. With "http/1.1"
  // first, i = 0 holds 8 and the step is 9; at i = 9 the length is 2 and "h2" follows. The result
  // may point into the client's own list, so nothing is copied.
  static int SelectH2(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                      unsigned int inLength, void*) {
    for (unsigned int i = 0; i < inLength; i += 1 + in[i]) {
      if (in[i] == 2 && i + 2 < inLength && in[i + 1] == 'h' && in[i + 2] == '2') {
        *out = in + i + 1;
        *outLength = 2;
        return SSL_TLSEXT_ERR_OK;
      }
    }
    // With NOACK the handshake goes on without an agreed protocol instead of failing.
    return SSL_TLSEXT_ERR_NOACK;
  }

  // Runs on the server's thread, so the connection counter needs no lock. Both counters are raised
  // before use: the first connection is 1 and the first request is 1001, numbers which the log
  // tests expect. The callbacks capture this server, so it has to outlive their use.
  Http2ConnectionOptions Options() {
    Http2ConnectionOptions options;
    options.limits = setup_.limits;
    options.dispatcher = [this](HttpRequest& request) { return Dispatch(request); };
    options.connectionId = ++connectionIds_;
    options.nextRequestId = [this] { return ++requestIdCounter_; };
    options.logger = setup_.logger;
    return options;
  }

  // Each socket gets a coroutine of its own, so a slow handshake does not hold up the next accept.
  // The signal is stored before the spawn because the coroutine is bound to its slot, and that
  // binding is how CancelRun reaches Serve and the Run it awaits.
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(kAsTuple);
      if (error) co_return;
      cancels_.emplace_back();
      asio::co_spawn(context_, Serve(std::move(socket)),
                     asio::bind_cancellation_slot(cancels_.back().slot(), asio::detached));
    }
  }

  // Builds the connection, publishes it, then awaits Run. Publishing has to come first, since
  // tests call Shutdown and Abort on a connection whose Run is still in progress.
  asio::awaitable<void> Serve(asio::ip::tcp::socket socket) {
    std::shared_ptr<Http2Connection> connection;
    if (setup_.tls) {
      TlsStream stream(std::move(socket), serverTls_);
      auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAsTuple);
      if (error) co_return;
      connection = std::make_shared<Http2Connection>(std::move(stream), std::string(), Options());
    } else {
      std::string preface;
      if (setup_.sniffPreface) {
        // The HTTP/2 client preface is 24 bytes long, and async_read completes only when all of
        // them are there or the read fails. They are gone from the socket afterwards, so they must
        // be handed to the connection, which would otherwise wait for them.
        preface.resize(24);
        auto [error, size] = co_await asio::async_read(socket, asio::buffer(preface), kAsTuple);
        if (error) co_return;
      }
      connection = std::make_shared<Http2Connection>(std::move(socket), std::move(preface), Options());
    }
    {
      // The inner block releases the mutex before the co_await below. Held across Run, it would
      // block tests that ask for a connection and handlers that record their request id.
      std::lock_guard lock(mutex_);
      connections_.push_back(connection);
    }
    co_await connection->Run();
    ++connectionsEnded;
  }

  // Suspends the calling handler and leaves the server's thread free for other streams. The wait's
  // error is dropped, so a cancelled timer ends the pause early instead of throwing.
  asio::awaitable<void> Pause(std::chrono::milliseconds time) {
    asio::steady_timer timer(context_, time);
    co_await timer.async_wait(kAsTuple);
  }

  // The path chooses whether to wait, fail or echo. Branches that throw skip the finished counter
  // and leave the answer to the connection. The request is taken by reference and used after
  // suspensions, so the caller must keep it alive until this coroutine is done.
  asio::awaitable<HttpResponse> Dispatch(HttpRequest& request) {
    ++started;
    {
      std::lock_guard lock(mutex_);
      requestIds_.push_back(request.requestId);
    }
    HttpResponse response;
    if (request.path == "/slow") {
      co_await Pause(std::chrono::milliseconds(QueryNumber(request.query, "ms")));
      response.body = "done";
    } else if (request.path == "/hang") {
      // Polls the flag every 10 ms and gives up after 3,000 rounds, about 30 seconds, so a
      // forgotten release does not hang the handler for good.
      for (int i = 0; i < 3000 && !release_; ++i) co_await Pause(10ms);
      response.body = "released";
    } else if (request.path == "/barrier") {
      // Answers once n requests are inside the handler at the same time.
      const int needed = static_cast<int>(QueryNumber(request.query, "n"));
      // The count is not lowered again, so once n handlers are in, the earlier ones see it at
      // their next poll and all answer "together". If streams ran one after another, the first
      // would wait 2,000 * 5 ms = 10 seconds and answer "alone". One server is therefore good for
      // one barrier round.
      ++inside;
      for (int i = 0; i < 2000 && inside < needed; ++i) co_await Pause(5ms);
      response.body = inside >= needed ? "together" : "alone";
    } else if (request.path == "/big") {
      response.body = Pattern(QueryNumber(request.query, "n"));
      response.headers.Add("Content-Type", "application/octet-stream");
    } else if (request.path == "/shared") {
      response.sharedBody = sharedText;
    } else if (request.path == "/throw") {
      throw std::runtime_error("handler failed");
    } else if (request.path == "/refuse") {
      throw HttpStatusException(415, "refused");
    } else if (request.path == "/throw-other") {
      // Throws something that does not derive from std::exception, so the connection has no
      // message to log for it.
      throw 7;
    } else {
      // The body is read to its end before any of the answer is built. If that read throws, as for
      // an upload that is too slow, the handler ends here and the finished counter stays as it
      // was.
      co_await ReadBody(request);
      response.headers.Add("X-Method", request.method);
      response.headers.Add("X-Path", request.path);
      response.headers.Add("X-Query", request.query);
      response.headers.Add("X-Host", request.host);
      response.headers.Add("X-Secure", request.secure ? "yes" : "no");
      response.headers.Add("X-Http2", request.protocol == HttpProtocol::Http2 ? "yes" : "no");
      response.headers.Add("X-Cookie", std::string(request.headers.Get("cookie").value_or("")));
      response.headers.Add("X-Header-Count", std::to_string(request.headers.Fields().size()));
      response.headers.Add("X-Remote-Loopback", request.remote.address().is_loopback() ? "yes" : "no");
      response.headers.Add("X-Unicode", "gr\xC3\xBC\xC3\x9F");
      // Fields that only HTTP/1.1 knows must not reach an HTTP/2 peer.
      response.headers.Add("Connection", "keep-alive");
      // Wrong on purpose for the bodies sent here: the tests expect a single content-length that
      // holds the real size of the body.
      response.headers.Add("Content-Length", "999");
      response.body = request.body;
    }
    ++finished;
    co_return response;
  }

  Setup setup_;
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ssl::context serverTls_{asio::ssl::context::tls_server};
  asio::ssl::context clientTls_{asio::ssl::context::tls_client};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Http2Connection>> connections_;
  std::vector<std::uint64_t> requestIds_;
  // A list rather than a vector, because the bound slots refer to their signals, and a list does
  // not move its elements when another connection is added.
  std::list<asio::cancellation_signal> cancels_;  // on the server's thread only
  std::uint64_t connectionIds_ = 0;
  std::uint64_t requestIdCounter_ = 1000;
  std::thread thread_;
};

Http2TestServer::Setup Plain(HttpLimits limits = {}) { return {limits, false, false, nullptr}; }

// ---------------------------------------------------------------------------------------------
// Requests and answers, over plain TCP and over TLS

class Http2ConnectionTest : public ::testing::TestWithParam<bool> {
 protected:
  Http2TestServer::Setup MakeSetup(HttpLimits limits = {}) { return {limits, GetParam(), false, nullptr}; }
};

// The cases check that the target is split at "?" and that percent escapes such as "%2F" reach the
// handler undecoded. An empty query after "?" looks the same as none. The two cookie fields must
// arrive as one, joined by "; ", so the handler counts a single header.
TEST_P(Http2ConnectionTest, EchoesGetAndPost) {
  Http2TestServer server(MakeSetup());
  Http2TestClient client(server.Port(), server.ClientTls());
  if (GetParam()) {
    EXPECT_EQ(client.Alpn(), "h2");
  }

  struct Case {
    std::string method, path, body, wantPath, wantQuery;
  };
  const Case cases[] = {
      {"GET", "/echo?a=1&b=%20", "", "/echo", "a=1&b=%20"},
      {"GET", "/plain", "", "/plain", ""},
      {"GET", "/empty-query?", "", "/empty-query", ""},
      {"POST", "/login", "account=x&password=y", "/login", ""},
      {"DELETE", "/Mixed/Case%2F", "", "/Mixed/Case%2F", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto response = client.Fetch(c.method, c.path, c.body, {{"cookie", "a=1"}, {"cookie", "b=2"}});
    ASSERT_TRUE(response.closed);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Header("x-method"), c.method);
    EXPECT_EQ(response.Header("x-path"), c.wantPath);
    EXPECT_EQ(response.Header("x-query"), c.wantQuery);
    EXPECT_EQ(response.Header("x-host"), "localhost");
    EXPECT_EQ(response.Header("x-secure"), GetParam() ? "yes" : "no");
    EXPECT_EQ(response.Header("x-http2"), "yes");
    EXPECT_EQ(response.Header("x-cookie"), "a=1; b=2");
    EXPECT_EQ(response.Header("x-header-count"), "1");  // the joined cookie; no pseudo-headers
    EXPECT_EQ(response.Header("x-remote-loopback"), "yes");
    EXPECT_EQ(response.Header("x-unicode"), "gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(response.Header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(response.headers.count("content-length"), 1u);
    EXPECT_EQ(response.headers.count("connection"), 0u);
    EXPECT_EQ(response.headers.count("server"), 0u);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST_P(Http2ConnectionTest, RunsStreamsConcurrently) {
  HttpLimits limits;
  // Has to be no lower than the 100 requests below. With fewer streams admitted at once, the
  // barrier could not fill and the handlers would answer "alone".
  limits.http2MaxStreamsPerConnection = 100;
  Http2TestServer server(MakeSetup(limits));
  Http2TestClient client(server.Port(), server.ClientTls());
  std::vector<int32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(client.Submit("GET", "/barrier?n=100"));
  ASSERT_TRUE(client.WaitAll());
  for (const auto id : ids) {
    EXPECT_EQ(client.Get(id).status, 200);
    EXPECT_EQ(client.Get(id).body, "together");
  }
  EXPECT_EQ(server.finished.load(), 100);
  // Every request got an id of its own from the server's counter.
  auto requestIds = server.RequestIds();
  // Sorting puts equal ids next to each other, so finding no equal neighbours proves that no id
  // was given twice.
  std::sort(requestIds.begin(), requestIds.end());
  EXPECT_EQ(std::adjacent_find(requestIds.begin(), requestIds.end()), requestIds.end());
  EXPECT_GT(requestIds.front(), 1000u);
}

TEST_P(Http2ConnectionTest, CarriesLargeUploadAndDownload) {
  Http2TestServer server(MakeSetup());
  Http2TestClient client(server.Port(), server.ClientTls());
  // 1,048,576 bytes, far beyond the 65,535 bytes an HTTP/2 window starts with, and spread over
  // many DATA frames in both directions.
  const std::string upload = Pattern(1 << 20);
  const auto echoed = client.Fetch("POST", "/upload", upload, {{"content-length", std::to_string(upload.size())}});
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body.size(), upload.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of a megabyte each.
  EXPECT_TRUE(echoed.body == upload);

  const auto download = client.Fetch("GET", "/big?n=5000000");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.Header("content-length"), "5000000");
  EXPECT_TRUE(download.body == Pattern(5'000'000));
}

// Streams that send the same shared text at once, interleaved frame by frame, each get it
// whole, and the text itself is left as it was.
TEST_P(Http2ConnectionTest, SendsASharedBodyWholeOnEveryStream) {
  Http2TestServer server(MakeSetup());
  Http2TestClient client(server.Port(), server.ClientTls());
  std::vector<int32_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(client.Submit("GET", "/shared"));
  ASSERT_TRUE(client.WaitAll());
  for (const auto id : ids) {
    EXPECT_EQ(client.Get(id).status, 200);
    EXPECT_EQ(client.Get(id).Header("content-length"), "200000");
    EXPECT_TRUE(client.Get(id).body == *server.sharedText);
  }
  const auto head = client.Fetch("HEAD", "/shared");
  EXPECT_EQ(head.Header("content-length"), "200000");
  EXPECT_EQ(head.body, "");
  // Compared with a freshly made pattern. The check above reads the shared text itself, so it
  // would still pass if the text had been changed before it was sent to all of the streams.
  EXPECT_TRUE(*server.sharedText == Pattern(200'000));
}

TEST_P(Http2ConnectionTest, AnswersHeadWithoutBody) {
  Http2TestServer server(MakeSetup());
  Http2TestClient client(server.Port(), server.ClientTls());
  // A HEAD answer carries the same fields as the GET would, including the length of 1,234, but no
  // content.
  const auto response = client.Fetch("HEAD", "/big?n=1234");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Header("content-length"), "1234");
  EXPECT_EQ(response.Header("content-type"), "application/octet-stream");
  EXPECT_EQ(response.body, "");
}

// The reset is sent only after the handler has started, so the answer is produced for a stream
// that is already gone. Status 0 means that the client saw no answer. The later fetch on the same
// connection shows that dropping the late answer left it usable.
TEST_P(Http2ConnectionTest, SurvivesStreamResetBeforeTheAnswer) {
  Http2TestServer server(MakeSetup());
  Http2TestClient client(server.Port(), server.ClientTls());
  const auto slow = client.Submit("GET", "/slow?ms=200");
  ASSERT_TRUE(client.RunUntil([&] { return server.started == 1; }));
  client.Reset(slow);
  ASSERT_TRUE(client.Wait(slow));
  EXPECT_EQ(client.Get(slow).status, 0);
  EXPECT_EQ(client.Get(slow).errorCode, uint32_t{NGHTTP2_CANCEL});
  // The dropped answer comes and goes; the connection serves on.
  ASSERT_TRUE(WaitFor([&] { return server.finished == 1; }));
  const auto next = client.Fetch("GET", "/after");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.Header("x-path"), "/after");
}

// The peer gets the status and an empty body, so the text of the exception stays on the server.
// The failure ends one stream and not the connection.
TEST_P(Http2ConnectionTest, AnswersAFailingHandlerWith500) {
  Http2TestServer server(MakeSetup());
  Http2TestClient client(server.Port(), server.ClientTls());
  const auto response = client.Fetch("GET", "/throw");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(client.Fetch("GET", "/next").status, 200);
}

TEST_P(Http2ConnectionTest, ShutdownLetsTheRunningRequestFinish) {
  Http2TestServer server(MakeSetup());
  Http2TestClient client(server.Port(), server.ClientTls());
  const auto slow = client.Submit("GET", "/slow?ms=300");
  ASSERT_TRUE(client.RunUntil([&] { return server.started == 1; }));
  // Shutdown is called from a third thread, neither the client's nor the one that runs the
  // connection. The request is already in its handler, so the GOAWAY has to name its stream as the
  // last one accepted, and the connection closes once that answer is out.
  std::thread([connection = server.Connection(0)] { connection->Shutdown(); }).join();
  ASSERT_TRUE(client.RunUntil([&] { return client.GoawayReceived(); }));
  EXPECT_EQ(client.GoawayError(), uint32_t{NGHTTP2_NO_ERROR});
  EXPECT_EQ(client.GoawayLastStream(), slow);
  ASSERT_TRUE(client.Wait(slow));
  EXPECT_EQ(client.Get(slow).status, 200);
  EXPECT_EQ(client.Get(slow).body, "done");
  EXPECT_TRUE(client.RunUntilClosed());
  EXPECT_TRUE(WaitFor([&] { return server.connectionsEnded == 1; }));
}

TEST_P(Http2ConnectionTest, AbortClosesAtOnce) {
  Http2TestServer server(MakeSetup());
  Http2TestClient client(server.Port(), server.ClientTls());
  const auto hanging = client.Submit("GET", "/hang");
  ASSERT_TRUE(client.RunUntil([&] { return server.started == 1; }));
  std::thread([connection = server.Connection(0)] { connection->Abort(); }).join();
  EXPECT_TRUE(client.RunUntilClosed(5s));
  EXPECT_EQ(client.Get(hanging).status, 0);
  EXPECT_TRUE(WaitFor([&] { return server.connectionsEnded == 1; }, 5s));
  // The handler is still polling although its connection has ended. Without the release it could
  // run for about 30 seconds, longer than the wait below allows.
  server.release_ = true;
  EXPECT_TRUE(WaitFor([&] { return server.finished == 1; }));
}

// The hanging handler would go on for about 30 seconds, so a close within 5 seconds can only come
// from the 200 ms grace period. The client sees a GOAWAY and no answer.
TEST_P(Http2ConnectionTest, ShutdownClosesWhenTheGracePeriodEnds) {
  HttpLimits limits;
  limits.shutdownGracePeriod = 200ms;
  Http2TestServer server(MakeSetup(limits));
  Http2TestClient client(server.Port(), server.ClientTls());
  const auto hanging = client.Submit("GET", "/hang");
  ASSERT_TRUE(client.RunUntil([&] { return server.started == 1; }));
  server.Connection(0)->Shutdown();
  EXPECT_TRUE(client.RunUntilClosed(5s));
  EXPECT_TRUE(client.GoawayReceived());
  EXPECT_EQ(client.Get(hanging).status, 0);
  EXPECT_TRUE(WaitFor([&] { return server.connectionsEnded == 1; }, 5s));
}

// The client is destroyed at the end of the inner block, which closes its socket while five
// handlers are still waiting. All five must have started before that, or the final count could not
// reach 5.
TEST_P(Http2ConnectionTest, EndsWhenThePeerLeavesDuringRequests) {
  Http2TestServer server(MakeSetup());
  {
    Http2TestClient client(server.Port(), server.ClientTls());
    for (int i = 0; i < 5; ++i) client.Submit("GET", "/slow?ms=100");
    ASSERT_TRUE(client.RunUntil([&] { return server.started == 5; }));
  }
  EXPECT_TRUE(WaitFor([&] { return server.connectionsEnded == 1; }, 5s));
  // The answers come after the connection ended, and are dropped.
  EXPECT_TRUE(WaitFor([&] { return server.finished == 5; }, 5s));
}

TEST_P(Http2ConnectionTest, EndsWhenRunIsCancelled) {
  Http2TestServer server(MakeSetup());
  Http2TestClient client(server.Port(), server.ClientTls());
  client.Submit("GET", "/slow?ms=100");
  ASSERT_TRUE(client.RunUntil([&] { return server.started == 1; }));
  server.CancelRun(0);
  EXPECT_TRUE(client.RunUntilClosed(5s));
  EXPECT_TRUE(WaitFor([&] { return server.connectionsEnded == 1; }, 5s));
}

// Shutdown and Abort come from the server's other threads at any moment, also together.
TEST_P(Http2ConnectionTest, TakesShutdownAndAbortFromManyThreadsAtOnce) {
  // Each round uses a fresh server, and the round number shifts which calls abort, so the first
  // Abort falls at a different point among the Shutdown calls.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Http2TestServer server(MakeSetup());
    Http2TestClient client(server.Port(), server.ClientTls());
    for (int i = 0; i < 10; ++i) client.Submit("POST", "/slow?ms=" + std::to_string(i), std::string(1000, 'x'));
    ASSERT_TRUE(client.RunUntil([&] { return server.started >= 1; }));
    const auto connection = server.Connection(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // The thread number is captured by value because the loop changes it while the threads run.
      // The references stay valid because all threads are joined before the round ends.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          // In round 0, thread 0 aborts at i = 6, 13, 20 and so on, after six Shutdown calls,
          // while thread 3 aborts at i = 3. In round 6, thread 0 aborts with its first call.
          if ((t + i + round) % 7 == 6) {
            connection->Abort();
          } else {
            connection->Shutdown();
          }
        }
      });
    }
    // The client is served before the join, so it sees the close while the threads are still
    // calling. Their later calls reach a connection that has already ended but is kept alive by
    // the shared pointer.
    client.RunUntilClosed(5s);
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(client.Closed());
    EXPECT_TRUE(WaitFor([&] { return server.connectionsEnded == 1; }, 5s));
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Http2ConnectionTest, ::testing::Bool(),
                         [](const auto& instance) { return instance.param ? "Tls" : "Plain"; });

// ---------------------------------------------------------------------------------------------
// The plain end point's sniffed preface, time limits and size limits

TEST(Http2ConnectionPlainTest, TakesThePrefaceReadByTheListener) {
  // Turns on the reading of the preface in Serve. The request succeeds only if the connection
  // takes those bytes from its argument instead of waiting for them on the socket.
  Http2TestServer server({HttpLimits{}, false, true, nullptr});
  Http2TestClient client(server.Port());
  const auto response = client.Fetch("POST", "/sniffed", "body");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "body");
}

// The timeout must start again after a finished request, when no stream is open. Idleness is no
// fault of the peer, so the GOAWAY carries NO_ERROR.
TEST(Http2ConnectionPlainTest, ClosesAnIdleConnection) {
  HttpLimits limits;
  limits.keepAliveTimeout = 200ms;
  Http2TestServer server(Plain(limits));
  Http2TestClient client(server.Port());
  EXPECT_EQ(client.Fetch("GET", "/one").status, 200);
  ASSERT_TRUE(client.RunUntilClosed(5s));
  EXPECT_TRUE(client.GoawayReceived());
  EXPECT_EQ(client.GoawayError(), uint32_t{NGHTTP2_NO_ERROR});
  EXPECT_TRUE(WaitFor([&] { return server.connectionsEnded == 1; }));
}

TEST(Http2ConnectionPlainTest, RefusesOversizedHeaders) {
  HttpLimits limits;
  limits.maxRequestHeadersTotalSize = 8 * 1024;
  limits.http2MaxRequestHeaderFieldSize = 4 * 1024;
  Http2TestServer server(Plain(limits));
  Http2TestClient client(server.Port());

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 20; ++i) many.emplace_back("x-field-" + std::to_string(i), std::string(500, 'v'));
  // The same field over and over: one byte each on the wire once HPACK has indexed it.
  std::vector<std::pair<std::string, std::string>> repeated(50, {"x-repeated", std::string(1000, 'r')});
  // One field of 3 KB fits, one of 5 KB breaks the 4 KB limit per field. Twenty fields of 500
  // bytes are small by themselves but pass 8 KB together. The repeated field decodes to 50 * 1,010
  // = 50,500 bytes, so the sum must count decoded fields and not bytes on the wire.
  const Case cases[] = {
      {"one field within", {{"x-field", std::string(3 * 1024, 'v')}}, 200},
      {"one field too large", {{"x-field", std::string(5 * 1024, 'v')}}, 431},
      {"the sum too large", many, 431},
      {"indexed field repeated", repeated, 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = client.Fetch("GET", "/headers", "", c.headers);
    EXPECT_EQ(response.status, c.status);
  }
  EXPECT_EQ(client.Fetch("GET", "/still-serving").status, 200);
}

TEST(Http2ConnectionPlainTest, RefusesOversizedBodies) {
  HttpLimits limits;
  limits.maxRequestBodySize = 100'000;
  Http2TestServer server(Plain(limits));
  Http2TestClient client(server.Port());
  const std::string large(300'000, 'x');
  struct Case {
    const char* name;
    std::string body;
    bool announced;
    int status;
  };
  // A body of exactly 100,000 bytes is still accepted. The larger one is tried with its length
  // announced, where the head already tells, and without, where the excess shows only as the data
  // is counted.
  const Case cases[] = {
      {"at the limit, announced", std::string(100'000, 'x'), true, 200},
      {"at the limit, streamed", std::string(100'000, 'x'), false, 200},
      {"beyond, announced", large, true, 413},
      {"beyond, streamed", large, false, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.announced) headers.emplace_back("content-length", std::to_string(c.body.size()));
    const auto response = client.Fetch("POST", "/upload", c.body, headers);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response.body.size(), c.body.size());
    }
  }
  EXPECT_EQ(client.Fetch("GET", "/still-serving").status, 200);
}

TEST(Http2ConnectionPlainTest, RefusesAnHpackBomb) {
  Http2TestServer server(Plain());
  Http2RawClient raw(server.Port());
  // One 4,000-byte field put into the dynamic table, then named by its index 4,000 times: a
  // block of 8 KB that would expand to 16 MB.
  std::string block = Http2RawClient::RequestBlock("/bomb");
  block += '\x40';  // literal with incremental indexing, new name
  block += '\x06';
  block += "x-bomb";
  // The first byte fills the 7-bit length prefix with 127, and its clear top bit says that the
  // text is not Huffman coded. The top bit of 0xa1 says that another byte follows: 127 + 33 + 30 *
  // 128 = 4,000.
  block += "\x7f\xa1\x1e";  // 4000 = 127 + 0x21 + (0x1e << 7)
  block += std::string(4000, 'b');
  // 0xbe is 0x80 + 62. The static table ends at 61, so 62 names the newest dynamic entry, the
  // field just added. That entry counts 6 + 4,000 + 32 = 4,038 bytes and so fits the default table
  // of 4,096; a larger one would not be stored and the index would name nothing.
  block += std::string(4000, '\xbe');  // dynamic table entry 62
  raw.Write(Http2RawClient::Hello() +
            Http2RawClient::MakeFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1, block));
  ASSERT_TRUE(raw.RunUntil([&] { return raw.FindFrame(NGHTTP2_HEADERS) != nullptr; }));
  const auto* answer = raw.FindFrame(NGHTTP2_HEADERS);
  EXPECT_EQ(answer->streamId, 1);
  // HPACK's static table has no entry for status 431, so the digits are sent in the block. The
  // search finds them as plain text as long as the encoder does not Huffman-code them.
  EXPECT_NE(answer->payload.find("431"), std::string::npos);
  EXPECT_EQ(server.started.load(), 0);
}

TEST(Http2ConnectionPlainTest, RefusesStreamsBeyondTheLimit) {
  HttpLimits limits;
  limits.http2MaxStreamsPerConnection = 4;
  Http2TestServer server(Plain(limits));
  Http2RawClient raw(server.Port());
  // Sent before the server's SETTINGS could be seen, as a hostile client would.
  std::string frames = Http2RawClient::Hello();
  // The odd ids 1 to 19 make ten requests. Four fit the limit and the other six must be reset.
  for (int32_t id = 1; id <= 19; id += 2) {
    frames += Http2RawClient::MakeFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                                        Http2RawClient::RequestBlock("/hang"));
  }
  raw.Write(frames);
  ASSERT_TRUE(raw.RunUntil([&] { return raw.CountFrames(NGHTTP2_RST_STREAM) >= 6; }));
  EXPECT_EQ(server.started.load(), 4);
  // Released only after the six resets were counted. Had a handler finished earlier, its stream
  // would have freed a place and a further request might have been accepted.
  server.release_ = true;
  ASSERT_TRUE(raw.RunUntil([&] { return raw.CountFrames(NGHTTP2_HEADERS) == 4; }));
}

// The HEADERS frame lacks END_STREAM and the DATA frame is the last thing sent, so the upload
// stays open at a falling rate. After the 200 ms of grace the stream alone is reset, with CANCEL.
TEST(Http2ConnectionPlainTest, ResetsAnUploadThatIsTooSlow) {
  HttpLimits limits;
  limits.minDataRateGracePeriod = 200ms;
  Http2TestServer server(Plain(limits));
  Http2RawClient raw(server.Port());
  raw.Write(Http2RawClient::Hello() +
            Http2RawClient::MakeFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1,
                                      Http2RawClient::RequestBlock("/upload", "POST")) +
            Http2RawClient::MakeFrame(NGHTTP2_DATA, 0, 1, "a few bytes"));
  ASSERT_TRUE(raw.RunUntil([&] { return raw.FindFrame(NGHTTP2_RST_STREAM) != nullptr; }, 5s));
  const auto* reset = raw.FindFrame(NGHTTP2_RST_STREAM);
  EXPECT_EQ(reset->streamId, 1);
  EXPECT_EQ(reset->payload, Http2RawClient::Uint32(NGHTTP2_CANCEL));
  // The handler began on the head; its read of the body failed, and nothing was answered.
  EXPECT_EQ(server.finished.load(), 0);
  EXPECT_EQ(raw.FindFrame(NGHTTP2_HEADERS), nullptr);
}

// HTTP/2 allows no other frame between the parts of a header block, so an unfinished block stalls
// the whole connection. That is why the limit ends the connection with a GOAWAY instead of
// resetting a stream.
TEST(Http2ConnectionPlainTest, ClosesWhenHeadersNeverEnd) {
  HttpLimits limits;
  limits.requestHeadersTimeout = 200ms;
  Http2TestServer server(Plain(limits));
  Http2RawClient raw(server.Port());
  // No END_HEADERS and no CONTINUATION: the header block stays open.
  raw.Write(Http2RawClient::Hello() +
            Http2RawClient::MakeFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, Http2RawClient::RequestBlock("/")));
  ASSERT_TRUE(raw.RunUntilClosed(5s));
  EXPECT_EQ(raw.GoawayError(), NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_TRUE(WaitFor([&] { return server.connectionsEnded == 1; }));
}

// The client preface with SETTINGS_INITIAL_WINDOW_SIZE set to `window`.
std::string PrefaceWithWindow(uint32_t window) {
  // The length of 2 is given because the setting's id begins with a zero byte, at which a C string
  // would end. The payload is the 16-bit id 4 followed by the 32-bit value.
  return std::string(Http2RawClient::kPreface, 24) +
         Http2RawClient::MakeFrame(NGHTTP2_SETTINGS, 0, 0, std::string("\x00\x04", 2) + Http2RawClient::Uint32(window));
}

// Whole GET requests of `path` on the client streams 1, 3, 5, ...
std::string Requests(int count, const std::string& path) {
  std::string frames;
  // For a count of 5 the bound is 10, which gives the ids 1, 3, 5, 7 and 9. Client streams must
  // have odd and rising ids.
  for (int32_t id = 1; id < 2 * count; id += 2) {
    frames += Http2RawClient::MakeFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                                        Http2RawClient::RequestBlock(path));
  }
  return frames;
}

TEST(Http2ConnectionPlainTest, DropsAPeerThatNeverReads) {
  HttpLimits limits;
  limits.keepAliveTimeout = 300ms;
  Http2TestServer server(Plain(limits));
  Http2RawClient raw(server.Port());
  // Large windows, many large answers, and then nothing is read.
  raw.StopReading();
  // The connection window starts at 65,535, and 0xffff + 0x7fff0000 = 0x7fffffff is the largest
  // value allowed. With both windows wide open and 20 * 4,000,000 bytes to send, full socket
  // buffers are what stops the server, not flow control.
  raw.Write(PrefaceWithWindow(0x7fffffff) +
            Http2RawClient::MakeFrame(NGHTTP2_WINDOW_UPDATE, 0, 0, Http2RawClient::Uint32(0x7fff0000)) +
            Requests(20, "/big?n=4000000"));
  // The condition cannot become true, so this simply keeps the client running for 200 ms.
  raw.RunUntil([] { return false; }, 200ms);
  EXPECT_TRUE(WaitFor([&] { return server.connectionsEnded == 1; }, 10s));
}

// A peer that reads everything but never opens its flow-control window: the answers wait for
// it, and it is sent away once nothing has moved for the idle limit.
TEST(Http2ConnectionPlainTest, SendsAwayAPeerThatKeepsItsWindowShut) {
  HttpLimits limits;
  limits.keepAliveTimeout = 300ms;
  Http2TestServer server(Plain(limits));
  Http2RawClient raw(server.Port());
  // Flow control covers DATA but not HEADERS. With a stream window of 0, all five response heads
  // arrive and no content does, which the counts below check.
  raw.Write(PrefaceWithWindow(0) + Requests(5, "/big?n=1000"));
  ASSERT_TRUE(raw.RunUntilClosed(10s));
  EXPECT_EQ(raw.CountFrames(NGHTTP2_HEADERS), 5u);
  EXPECT_EQ(raw.CountFrames(NGHTTP2_DATA), 0u);
  EXPECT_EQ(raw.GoawayError(), NGHTTP2_NO_ERROR);
  EXPECT_TRUE(WaitFor([&] { return server.connectionsEnded == 1; }));
}

// A peer that opens its window a byte at a time: something moves all the time, so the idle
// limit never ends it, but it takes its answers far below the minimum rate.
TEST(Http2ConnectionPlainTest, SendsAwayAPeerThatTakesItsAnswersTooSlowly) {
  HttpLimits limits;
  limits.keepAliveTimeout = 300ms;
  limits.minDataRate = 1000;
  limits.minDataRateGracePeriod = 200ms;
  Http2TestServer server(Plain(limits));
  Http2RawClient raw(server.Port());
  raw.Write(PrefaceWithWindow(0) + Requests(1, "/big?n=100000"));
  // Grants a byte on the connection and one on stream 1. The stream's window starts at 0, so the
  // second grant is what lets one more byte of the answer out.
  const std::string oneMore = Http2RawClient::MakeFrame(NGHTTP2_WINDOW_UPDATE, 0, 0, Http2RawClient::Uint32(1)) +
                              Http2RawClient::MakeFrame(NGHTTP2_WINDOW_UPDATE, 0, 1, Http2RawClient::Uint32(1));
  // A byte every 50 ms is about 20 bytes a second, far below the required 1,000, yet each step
  // comes well within the idle limit of 300 ms. The loop runs for at most about 10 seconds and
  // stops early when the server closes.
  for (int i = 0; i < 200 && !raw.Closed(); ++i) {
    raw.Write(oneMore);
    raw.RunUntil([] { return false; }, 50ms);
  }
  ASSERT_TRUE(raw.RunUntilClosed(5s));
  EXPECT_GT(raw.CountFrames(NGHTTP2_DATA), 0u);
  EXPECT_EQ(raw.GoawayError(), NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_TRUE(WaitFor([&] { return server.connectionsEnded == 1; }));
}

// ---------------------------------------------------------------------------------------------
// Broken and hostile peers: a GOAWAY with the right code, then the end of the connection

struct BadPeerCase {
  const char* name;
  std::string bytes;
  int64_t goaway;  // -1: the connection closes without one
};
// A failing case is named by its name, not by its bytes.
void PrintTo(const BadPeerCase& c, std::ostream* os) { *os << c.name; }

std::string Repeat(const std::string& part, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += part;
  return all;
}

// Each request is cancelled by the very next frame, so hardly any streams are open at one time and
// the limit on concurrent streams does not catch this. Detecting it means counting the resets.
std::string RapidResets(int count) {
  std::string frames;
  for (int32_t id = 1; id < 2 * count; id += 2) {
    frames += Http2RawClient::MakeFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, id,
                                        Http2RawClient::RequestBlock("/slow?ms=50"));
    frames += Http2RawClient::MakeFrame(NGHTTP2_RST_STREAM, 0, id, Http2RawClient::Uint32(NGHTTP2_CANCEL));
  }
  return frames;
}

// Apart from the first, each case begins with a valid greeting, so what follows is what ends the
// connection. A SETTINGS payload must be a multiple of 6 bytes, so 5 is an error; streams opened
// by a client have odd ids, so 2 is not allowed; 20,000 bytes exceed the default frame limit of
// 16,384.
std::vector<BadPeerCase> BadPeerCases() {
  using F = Http2RawClient;
  const std::string hello = F::Hello();
  const std::string get = F::RequestBlock("/");
  return {
      {"not HTTP/2 at all", "GET / HTTP/1.1\r\nHost: x\r\n\r\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", -1},
      {"DATA on stream 0", hello + F::MakeFrame(NGHTTP2_DATA, 0, 0, "x"), NGHTTP2_PROTOCOL_ERROR},
      {"SETTINGS of a bad length", hello + F::MakeFrame(NGHTTP2_SETTINGS, 0, 0, "12345"), NGHTTP2_FRAME_SIZE_ERROR},
      {"HEADERS on a server's stream id", hello + F::MakeFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 2, get),
       NGHTTP2_PROTOCOL_ERROR},
      {"WINDOW_UPDATE of zero", hello + F::MakeFrame(NGHTTP2_WINDOW_UPDATE, 0, 0, F::Uint32(0)),
       NGHTTP2_PROTOCOL_ERROR},
      {"frame beyond the frame size", hello + F::MakeFrame(NGHTTP2_DATA, 0, 1, std::string(20000, 'x')),
       NGHTTP2_FRAME_SIZE_ERROR},
      {"broken HPACK", hello + F::MakeFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, "\xff\xff\xff\xff\xff"),
       NGHTTP2_COMPRESSION_ERROR},
      {"RST_STREAM on an idle stream", hello + F::MakeFrame(NGHTTP2_RST_STREAM, 0, 1, F::Uint32(0)),
       NGHTTP2_PROTOCOL_ERROR},
      {"PING flood", hello + Repeat(F::MakeFrame(NGHTTP2_PING, 0, 0, "12345678"), 1000), NGHTTP2_ENHANCE_YOUR_CALM},
      {"SETTINGS flood", hello + Repeat(F::MakeFrame(NGHTTP2_SETTINGS, 0, 0, ""), 1000), NGHTTP2_ENHANCE_YOUR_CALM},
      {"RST_STREAM flood", hello + RapidResets(1000), NGHTTP2_ENHANCE_YOUR_CALM},
      // A header block that never ends, a field at a time: each frame costs decoding work.
      {"CONTINUATION flood",
       hello + F::MakeFrame(NGHTTP2_HEADERS, 0, 1, get) +
           Repeat(F::MakeFrame(NGHTTP2_CONTINUATION, 0, 1, std::string("\x00\x03x-a\x01b", 7)), 100),
       NGHTTP2_ENHANCE_YOUR_CALM},
  };
}

class Http2BadPeerTest : public ::testing::TestWithParam<BadPeerCase> {};

TEST_P(Http2BadPeerTest, GetsGoawayAndTheConnectionEnds) {
  Http2TestServer server(Plain());
  Http2RawClient raw(server.Port());
  raw.Write(GetParam().bytes);
  ASSERT_TRUE(raw.RunUntilClosed(10s));
  EXPECT_EQ(raw.GoawayError(), GetParam().goaway);
  EXPECT_TRUE(WaitFor([&] { return server.connectionsEnded == 1; }));
}

// GoogleTest accepts only letters, digits and underscores in these names, so other characters are
// dropped: "not HTTP/2 at all" becomes "notHTTP2atall". Case names must still differ after that.
INSTANTIATE_TEST_SUITE_P(Cases, Http2BadPeerTest, ::testing::ValuesIn(BadPeerCases()), [](const auto& instance) {
  std::string name;
  for (const char c : std::string(instance.param.name)) {
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  }
  return name;
});

// Each ended connection and each failed request is logged once, with its reason.
TEST(Http2ConnectionLogTest, SaysOnceWhyAPeerWasSentAwayAndWhyARequestFailed) {
  // The order fixes the numbers checked below: the failing request is the first, 1001, on
  // connection 1, and the flood comes on connection 2.
  auto logger = std::make_shared<CapturingLogger>();
  Http2TestServer server({HttpLimits{}, false, false, logger});
  {
    Http2TestClient client(server.Port());
    EXPECT_EQ(client.Fetch("GET", "/throw").status, 500);
  }
  Http2RawClient raw(server.Port());
  raw.Write(Http2RawClient::Hello() + Repeat(Http2RawClient::MakeFrame(NGHTTP2_PING, 0, 0, "12345678"), 1000));
  ASSERT_TRUE(raw.RunUntilClosed());
  // The first client is already destroyed, so both connections can end. Waiting for both before
  // reading the log also gives a second, unwanted line the time to appear.
  ASSERT_TRUE(WaitFor([&] { return server.connectionsEnded == 2; }));

  std::vector<std::string> failures;
  std::vector<std::string> floods;
  for (const auto& [level, line] : logger->Lines()) {
    if (line.find("failed") != std::string::npos) {
      EXPECT_EQ(level, LogLevel::Error);
      failures.push_back(line);
    }
    if (line.find("too many PING frames") != std::string::npos) floods.push_back(line);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("handler failed"), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find("Request 1001"), std::string::npos) << failures[0];
  ASSERT_EQ(floods.size(), 1u);
  EXPECT_EQ(floods[0], "HTTP/2 connection 2 ended: too many PING frames");
}

// A failure that carries its status is an answer, not a fault: answered with it and not logged;
// a failure that is no exception is logged without a reason.
TEST(Http2ConnectionLogTest, AFailureWithAStatusIsNotLoggedAndOneWithoutAReasonIs) {
  auto logger = std::make_shared<CapturingLogger>();
  Http2TestServer server({HttpLimits{}, false, false, logger});
  {
    Http2TestClient client(server.Port());
    // This request takes id 1001 and must leave no line in the log. The next one is therefore
    // 1002, the id expected in the single failure.
    EXPECT_EQ(client.Fetch("GET", "/refuse").status, 415);
    EXPECT_EQ(client.Fetch("GET", "/throw-other").status, 500);
  }
  ASSERT_TRUE(WaitFor([&] { return server.connectionsEnded == 1; }));
  std::vector<std::string> failures;
  for (const auto& [level, line] : logger->Lines()) {
    if (line.find("failed") != std::string::npos) failures.push_back(line);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("Request 1002 on HTTP/2 connection 1 failed"), std::string::npos) << failures[0];
  // Nothing may follow the word, since a thrown int offers no text to add as a reason.
  EXPECT_TRUE(failures[0].ends_with(" failed")) << failures[0];
}

// ---------------------------------------------------------------------------------------------
// Other clients: curl and nghttp

bool HaveProgram(const char* name) {
  // The shell looks the name up on its path and exits with 0 when it is found. Both output streams
  // are discarded, so the test log stays quiet.
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(Http2ConnectionProgramsTest, CurlByPriorKnowledgeAndOverTls) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  Http2TestServer plain(Plain());
  Http2TestServer tls({HttpLimits{}, true, false, nullptr});
  struct Case {
    std::vector<std::string> args;
  };
  // The first case speaks HTTP/2 from the first byte, with no negotiation, and the second agrees
  // on it through ALPN. The option -k accepts the self-signed certificate.
  const Case cases[] = {
      {{"--http2-prior-knowledge", "http://127.0.0.1:" + std::to_string(plain.Port()) + "/curl?x=1"}},
      {{"--http2", "-k", "https://127.0.0.1:" + std::to_string(tls.Port()) + "/curl?x=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // The option -i puts the response head into the output, so status and fields can be searched
    // there and the body is the last five characters. Sending data makes curl use POST.
    std::vector<std::string> args = {"-s", "-S", "-i", "--max-time", "10", "--data-binary", "hello"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Testing::ChildProcess curl("/usr/bin/curl", args, std::filesystem::temp_directory_path());
    curl.Wait();
    EXPECT_EQ(curl.ExitCode(), 0) << curl.Err();
    EXPECT_NE(curl.Out().find("HTTP/2 200"), std::string::npos) << curl.Out();
    EXPECT_NE(curl.Out().find("x-query: x=1"), std::string::npos) << curl.Out();
    EXPECT_NE(curl.Out().find("x-method: POST"), std::string::npos) << curl.Out();
    EXPECT_EQ(curl.Out().substr(curl.Out().size() - 5), "hello");
  }
}

TEST(Http2ConnectionProgramsTest, NghttpManyStreams) {
  if (!HaveProgram("nghttp")) GTEST_SKIP() << "nghttp is not installed (nghttp2-client)";
  Http2TestServer server(Plain());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  // The option -m 20 requests the one address twenty times, so the barrier fills only when all
  // twenty streams are in their handlers together. The content is discarded by -n, so the check
  // rests on the exit code and the server's count.
  const std::vector<std::string> args = {"-n", "-t", "10", "-m", "20", base + "/barrier?n=20"};
  Testing::ChildProcess nghttp("/usr/bin/nghttp", args, std::filesystem::temp_directory_path());
  nghttp.Wait();
  EXPECT_EQ(nghttp.ExitCode(), 0) << nghttp.Out() << nghttp.Err();
  EXPECT_EQ(server.finished.load(), 20);
}

}  // namespace
}  // namespace VantorServer::Http
