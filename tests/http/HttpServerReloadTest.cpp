// The server's section read again while it runs, through the same chain as in the program:
// a watched "appsettings.json", its reload, the change notice, then the section applied to a
// running server. End points come and go, unchanged ones keep their socket, certificates are
// replaced for new connections, and a broken section changes nothing.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <mutex>
#include <thread>

#include "host/Exception.h"
#include "host/configuration/ConfigurationBuilder.h"
#include "host/configuration/ConfigurationChangeNotifier.h"
#include "host/configuration/ConfigurationFileWatcher.h"
#include "host/configuration/ReloadableJsonConfigurationProvider.h"
#include "http/HttpServerConfiguration.h"
#include "http/HttpTestSupport.h"
#include "support/FreePort.h"
#include "support/Files.h"
#include "support/ShellCommand.h"

namespace VantorServer::Http {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Testing::ReservedPort;
using Testing::RawClient;
using Testing::RunCommand;
using namespace std::chrono_literals;

// Keeps every entry, rendered, for the test to look at.
class RecordingLogger : public ILogger {
 public:
  // Holds strings of its own, because the arguments and the exception passed to Write belong to
  // the caller.
  struct Entry {
    LogLevel level;
    std::string message;
    std::string exception;
  };

  // Nothing is filtered by level, so a test can find Information and Error entries alike.
  bool IsEnabled(LogLevel) const override { return true; }
  void Write(LogLevel level, int, std::string_view messageTemplate, std::span<const LogValue> args,
             const std::exception* exception) override {
    // The server's workers, the file watcher and the test's own thread may all use the logger, so
    // the list is touched only under the lock.
    std::lock_guard lock(mutex_);
    // The template is rendered at once, as the arguments are a mere view. An entry without an
    // exception gets empty text.
    entries_.push_back({level, RenderTemplate(messageTemplate, args), exception ? exception->what() : ""});
  }

  // The entries whose message holds `text`.
  std::vector<Entry> With(std::string_view text) const {
    // Returns copies in the order they were logged, so the result stays valid while more entries
    // arrive, and its last element is the newest match.
    std::lock_guard lock(mutex_);
    std::vector<Entry> found;
    for (const Entry& entry : entries_) {
      if (entry.message.find(text) != std::string::npos) found.push_back(entry);
    }
    return found;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Polls every 5 ms. The condition is tested before the clock, so it is tried at least once and one
// that already holds costs no sleep.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string Url(const std::string& scheme, unsigned short port) {
  return scheme + "://127.0.0.1:" + std::to_string(port);
}

// The RawClient constructor throws when it cannot connect. If it does connect, the connection is
// dropped again at the end of the try block.
bool Refused(unsigned short port) {
  try {
    RawClient client(port);
  } catch (const std::runtime_error&) {
    return true;
  }
  return false;
}

// The body of GET /x on a new connection; empty when nothing answered.
std::string Get(unsigned short port) {
  try {
    RawClient client(port);
    client.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    const auto response = client.ReadResponse(false, 3s);
    // A timeout gives the same empty string as a refused connection, so comparing with "plain" or
    // "secure" covers both failures.
    return response ? response->body : "";
  } catch (const std::runtime_error&) {
    return "";
  }
}

// A TLS connection that stays open: the certificate the server showed it, and requests on it.
class TlsClient {
 public:
  explicit TlsClient(unsigned short port) : context_(asio::ssl::context::tls_client), stream_(io_, context_) {
    stream_.next_layer().connect({asio::ip::address_v4::loopback(), port});
    // The ALPN list in wire form: a length byte of 8, then the eight characters of the name.
    // Offering just HTTP/1.1 keeps the server from choosing HTTP/2, which Get below cannot speak.
    static constexpr unsigned char kHttp1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(stream_.native_handle(), kHttp1, sizeof kHttp1);
    // The protocol list must be set before this call, as it travels in the first handshake
    // message. No verification is configured, so a self-signed certificate is accepted and can be
    // examined afterwards.
    stream_.handshake(asio::ssl::stream_base::client);
  }

  std::string PeerName() {
    // The get0 call hands out a borrowed pointer, so there is nothing to free.
    X509* certificate = SSL_get0_peer_certificate(stream_.native_handle());
    if (!certificate) return "";
    // Zero-filled, so a subject without a common name yields an empty string.
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    return name;
  }

  std::string Get() {
    asio::write(stream_, asio::buffer(std::string_view("GET /x HTTP/1.1\r\nHost: h\r\n\r\n")));
    // Returns the length up to and including the blank line, but the buffer may already hold part
    // of the body as well. That is why the head is cut out and consumed separately.
    const std::size_t headerEnd = asio::read_until(stream_, buffer_, "\r\n\r\n");
    std::string head(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + headerEnd);
    buffer_.consume(headerEnd);
    const std::size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) return "";
    // 16 is the length of "Content-Length: "; stoul stops at the carriage return after the digits.
    const std::size_t length = std::stoul(head.substr(at + 16));
    // Reads just what is missing. For "secure" the length is 6; if 2 bytes came along with the
    // head, 4 more are read.
    if (buffer_.size() < length) asio::read(stream_, buffer_, asio::transfer_exactly(length - buffer_.size()));
    std::string body(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + length);
    // Leaves the buffer at the start of the next response, so Get can be called again on the same
    // connection.
    buffer_.consume(length);
    return body;
  }

 private:
  // The order matters: the stream is built from the two members above it and must be destroyed
  // before them.
  asio::io_context io_;
  asio::ssl::context context_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  asio::streambuf buffer_;
};

// Runs a server with one fixed end point plus those of its section. Start builds the whole chain,
// Rewrite drives it through the settings file, and the tests then look at the log, the sockets and
// the limits. Tests that need no file call Reload on the server directly.
class HttpServerReloadTest : public ::testing::Test {
 protected:
  // Runs once for all tests, because making RSA keys is slow. The two certificates differ in their
  // common name, which is how TlsClient::PeerName tells them apart.
  static void SetUpTestSuite() {
    certificates_ = fs::temp_directory_path() / ("vantor-reload-certs-" + std::to_string(getpid()));
    fs::create_directories(certificates_);
    for (const std::string name : {"first", "second"}) {
      const std::string base = (certificates_ / name).string();
      // The key is left unencrypted, so the export below can read it without asking for a
      // password.
      RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + base + ".key -out " + base +
                 ".pem -subj /CN=" + name + " -days 2 2>/dev/null");
      RunCommand("openssl pkcs12 -export -in " + base + ".pem -inkey " + base + ".key -out " + base +
                 ".pfx -passout pass:secret 2>&1");
    }
  }
  static void TearDownTestSuite() { fs::remove_all(certificates_); }

  void SetUp() override {
    // The process id and the test's name keep parallel runs apart; leftovers under the same name
    // are removed first.
    dir_ = fs::temp_directory_path() / ("vantor-reload-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  void TearDown() override {
    // The watcher goes first, since its callback uses this fixture. The server then stops while
    // the pool's threads can still finish its connections. The checks cover a test that failed
    // before Start had made them.
    if (watcher_) watcher_->Stop();
    if (server_) server_->Stop();
    server_.reset();
    pool_.Stop();
    fs::remove_all(dir_);
  }

  // Writes the settings file, then starts the server with the program's own plain end point
  // and the section's ones, and the chain that reloads it.
  void Start(const std::string& settings) {
    // Written before the provider and the section are made, because the server's first end points
    // and limits come from it.
    Testing::WriteFile(dir_ / "appsettings.json", settings);
    settings_ = std::make_shared<ReloadableJsonConfigurationProvider>(dir_ / "appsettings.json", true);
    section_ = std::make_shared<HttpServerConfiguration>(ConfigurationBuilder().Add(settings_).Build(), dir_, logger_);
    router_.Map("GET", "/x", [](HttpRequest& request) -> asio::awaitable<HttpResponse> {
      HttpResponse response;
      // The answer tells how the connection reached the server, so a body of "plain" or "secure"
      // proves which kind of end point served it.
      response.body = request.secure ? "secure" : "plain";
      co_return response;
    });
    HttpServerOptions options;
    HttpEndpoint fixed;
    fixed.address = {asio::ip::address_v4::loopback(), fixedPort_.Port()};
    // The fixed end point is passed apart from the section's ones. A reload replaces just the
    // latter, and BoundEndpoints lists the fixed one first.
    options.endpoints = {fixed};
    options.sectionEndpoints = section_->Endpoints();
    // A function instead of a value, so the server can ask again and see the limits of a later
    // reload. The captured pointer keeps the section alive as long as the server may call it.
    options.limits = [section = section_] { return section->CurrentLimits(); };
    options.dispatcher = router_.Dispatcher();
    options.logger = logger_;
    options.lifetimeLogger = logger_;
    server_ = std::make_shared<HttpServer>(pool_, std::move(options));
    server_->Start();
    // Registered before the watcher exists, so even the first change notice finds the section
    // listening.
    section_->ReloadOnChange(changes_, server_);
    watcher_ = std::make_unique<ConfigurationFileWatcher>(
        dir_, std::vector<std::string>{"appsettings.json"},
        [settings = settings_, this] {
          // The order is essential: a notice sent before the provider has reloaded would make the
          // section apply the old settings again.
          settings->Reload();
          changes_.Notify();
        },
        logger_);
  }

  // Replaces the settings file as an editor does (a new file renamed over it) and waits for
  // the section's reload to log its outcome, which it returns.
  RecordingLogger::Entry Rewrite(const std::string& settings) {
    // Counted before the file changes; counted later, a quick reload could already be included and
    // the wait would run out.
    const std::size_t before = SectionLines().size();
    Testing::WriteFile(dir_ / "appsettings.json.new", settings);
    // The rename puts the complete file in place in one step, so a reload cannot meet half-written
    // JSON.
    fs::rename(dir_ / "appsettings.json.new", dir_ / "appsettings.json");
    // An ASSERT cannot be used in a function that returns a value. After a timeout the last older
    // line is returned, or an empty entry if there is none.
    EXPECT_TRUE(WaitFor([&] { return SectionLines().size() > before; })) << "no reload of " << settings;
    const auto lines = SectionLines();
    return lines.empty() ? RecordingLogger::Entry{} : lines.back();
  }

  // Finds successful and failed reloads alike, as both outcomes name the section this way. Rewrite
  // depends on that wording to notice that a reload is over.
  std::vector<RecordingLogger::Entry> SectionLines() const { return logger_->With("'HttpServer' section"); }

  // Index 0 is the program's own end point, which comes before those of the section.
  unsigned short FixedPort() const { return server_->BoundEndpoints().at(0).port(); }

  static fs::path Certificate(const std::string& name) { return certificates_ / (name + ".pfx"); }
  // A section end point on 127.0.0.1; over TLS with the first certificate.
  static HttpEndpoint Endpoint(unsigned short port, bool tls = false) {
    HttpEndpoint e;
    e.address = {asio::ip::address_v4::loopback(), port};
    e.tls = tls;
    if (tls) {
      e.certificateFile = Certificate("first");
      e.certificatePassword = "secret";
    }
    return e;
  }

  // Static, because the certificates are shared by the whole suite; tests that replace a
  // certificate file work on a copy in dir_.
  static inline fs::path certificates_;
  fs::path dir_;
  const ReservedPort fixedPort_;  // the program's own end point, refusing again after a stop
  // Declared before the server, so the pool is destroyed after it.
  WorkerPool pool_{2};
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  HttpRouter router_;
  ConfigurationChangeNotifier changes_;
  std::shared_ptr<ReloadableJsonConfigurationProvider> settings_;
  std::shared_ptr<HttpServerConfiguration> section_;
  std::shared_ptr<HttpServer> server_;
  std::unique_ptr<ConfigurationFileWatcher> watcher_;
};

std::string PlainEndpoints(std::initializer_list<std::pair<std::string, unsigned short>> endpoints) {
  std::string json = R"({ "HttpServer": { "Endpoints": {)";
  bool first = true;
  for (const auto& [name, port] : endpoints) {
    json += (first ? "" : ",") + std::string(" \"") + name + R"(": { "Url": ")" + Url("http", port) + "\" }";
    first = false;
  }
  return json + " } } }";
}

TEST_F(HttpServerReloadTest, AddedEndPointAnswersAndARemovedOneRefusesWhileItsOpenConnectionGoesOn) {
  const ReservedPort a;
  Start(PlainEndpoints({{"A", a}}));
  EXPECT_EQ(Get(a), "plain");
  // One full exchange makes sure the server has accepted this connection before its end point is
  // removed.
  RawClient open(a);
  open.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(open.ReadResponse());

  const ReservedPort b;
  // A single reload that both adds and removes: B is new, and A is missing from the section.
  const auto applied = Rewrite(PlainEndpoints({{"B", b}}));
  EXPECT_EQ(applied.level, LogLevel::Information);
  EXPECT_NE(applied.message.find("also on " + Url("http", b)), std::string::npos) << applied.message;
  EXPECT_NE(applied.message.find("no longer on " + Url("http", a)), std::string::npos) << applied.message;
  // Exactly one line, so the new end point was bound and announced once.
  EXPECT_EQ(logger_->With("Now listening on: " + Url("http", b)).size(), 1u);

  EXPECT_EQ(Get(b), "plain");
  EXPECT_TRUE(Refused(a));
  // Closing a listening socket leaves the connections accepted from it alone, so this one must
  // still be answered.
  open.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto response = open.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "plain");
  EXPECT_EQ(Get(FixedPort()), "plain");

  // Back again: the same port binds anew although a connection accepted on it is still open.
  Rewrite(PlainEndpoints({{"A", a}, {"B", b}}));
  EXPECT_EQ(Get(a), "plain");
  EXPECT_EQ(Get(b), "plain");
  // The fixed end point comes first, then the section's in file order, hence A at 1 and B at 2.
  const auto bound = server_->BoundEndpoints();
  ASSERT_EQ(bound.size(), 3u);
  EXPECT_EQ(bound[1].port(), a);
  EXPECT_EQ(bound[2].port(), b);
}

TEST_F(HttpServerReloadTest, UnchangedEndPointKeepsAcceptingThroughReloads) {
  const ReservedPort a;
  Start(PlainEndpoints({{"A", a}}));
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  // Each request opens a new connection, so even a short gap in which the socket was closed would
  // count as a failure.
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&] {
      while (!done) {
        if (Get(a) == "plain") {
          ++answered;
        } else {
          ++failed;
        }
      }
    });
  }
  const ReservedPort b;
  // Rounds 0 and 2 rename A and add B; rounds 1 and 3 go back to A alone with a keep-alive of 11
  // and then 13 seconds. The checks after the loop describe the state left by round 3.
  for (int round = 0; round < 4; ++round) {
    // Renamed, with another end point beside it, with new limits: A itself never changes.
    Rewrite(round % 2 == 0 ? PlainEndpoints({{"Renamed", a}, {"B", b}})
                           : R"({ "HttpServer": { "Endpoints": { "A": { "Url": ")" + Url("http", a) +
                                 R"(" } }, "Limits": { "KeepAliveTimeoutSeconds": )" + std::to_string(10 + round) +
                                 " } } }");
  }
  done = true;
  // The threads use the counters and the port by reference, so they must end before those go out
  // of scope.
  for (auto& client : clients) client.join();
  // Without this check, clients that got no request through at all would pass as having no
  // failures.
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(section_->CurrentLimits().keepAliveTimeout, 13s);
  EXPECT_TRUE(Refused(b));
}

TEST_F(HttpServerReloadTest, NewCertificatesServeNewTlsConnectionsAndOpenOnesKeepTheirs) {
  // A copy in the section's own directory lets the settings name it by a relative path and leaves
  // the suite's certificate untouched when it is replaced.
  fs::copy_file(Certificate("first"), dir_ / "site.pfx");
  const ReservedPort own;
  const ReservedPort byDefault;
  // Only the default certificate's path varies. The entry for "Own" keeps the same text
  // throughout, so its change can be noticed only from the contents of the file.
  const auto settings = [&](const std::string& defaultFile) {
    return R"({ "HttpServer": { "Endpoints": {
        "Own": { "Url": ")" + Url("https", own) + R"(", "Certificate": { "Path": "site.pfx", "Password": "secret" } },
        "ByDefault": { "Url": ")" + Url("https", byDefault) + R"(" } },
      "Certificates": { "Default": { "Path": ")" + defaultFile + R"(", "Password": "secret" } } } })";
  };
  Start(settings(Certificate("first").string()));
  TlsClient before(own);
  EXPECT_EQ(before.PeerName(), "first");
  EXPECT_EQ(before.Get(), "secure");
  EXPECT_EQ(TlsClient(byDefault).PeerName(), "first");

  // The end point's own file replaced in place, the default one named anew.
  fs::copy_file(Certificate("second"), dir_ / "site.pfx.new");
  // Done before the settings are rewritten, because the watcher is given just "appsettings.json":
  // replacing the certificate alone starts no reload.
  fs::rename(dir_ / "site.pfx.new", dir_ / "site.pfx");
  const auto applied = Rewrite(settings(Certificate("second").string()));
  const std::size_t at = applied.message.find("certificate or scheme on");
  ASSERT_NE(at, std::string::npos) << applied.message;
  // Cuts off what stands before the phrase, so a URL listed there as added or removed does not
  // count as changed.
  const std::string changed = applied.message.substr(at);
  EXPECT_NE(changed.find(Url("https", own)), std::string::npos) << applied.message;
  EXPECT_NE(changed.find(Url("https", byDefault)), std::string::npos) << applied.message;

  EXPECT_EQ(TlsClient(own).PeerName(), "second");
  EXPECT_EQ(TlsClient(byDefault).PeerName(), "second");
  // The open connection finished its handshake under the old certificate and goes on with it.
  EXPECT_EQ(before.Get(), "secure");
  EXPECT_EQ(before.PeerName(), "first");

  // Nothing changed: the contexts in use stay.
  const auto unchanged = Rewrite(settings(Certificate("second").string()) + "\n");
  // The extra newline changes the file but no setting, so the reload runs and has to report that
  // nothing differs.
  EXPECT_NE(unchanged.message.find("unchanged"), std::string::npos) << unchanged.message;
}

TEST_F(HttpServerReloadTest, AnEndPointMayTurnFromPlainToTlsOnItsSocket) {
  const ReservedPort a;
  Start(PlainEndpoints({{"A", a}}));
  EXPECT_EQ(Get(a), "plain");
  // The address stays the same and just the scheme changes, so the end point is matched to its
  // existing socket and new connections on it start with a TLS handshake.
  Rewrite(R"({ "HttpServer": { "Endpoints": { "A": { "Url": ")" + Url("https", a) + R"(",
      "Certificate": { "Path": ")" + Certificate("first").string() + R"(", "Password": "secret" } } } } })");
  TlsClient client(a);
  EXPECT_EQ(client.PeerName(), "first");
  EXPECT_EQ(client.Get(), "secure");
}

TEST_F(HttpServerReloadTest, BrokenSectionKeepsThePreviousStateAndLogsAnError) {
  const ReservedPort a;
  const ReservedPort added;
  Start(R"({ "HttpServer": { "Endpoints": { "A": { "Url": ")" + Url("http", a) +
        R"(" } }, "Limits": { "MaxRequestBodySize": 1000 } } })");
  asio::io_context io;
  // Listening is enough to occupy the port; the io_context is never run and nothing is accepted.
  // Port 0 lets the system pick a free one.
  asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  const std::string missing = (dir_ / "missing.pfx").string();
  const std::string first = Certificate("first").string();

  // Each also adds a good end point and new limits, so that a partial apply would show.
  const std::pair<std::string, std::string> cases[] = {
      {R"("Bad": { "Url": "ftp://127.0.0.1:1" })", "is not of the form"},
      {R"("Taken": { "Url": ")" + Url("http", taken.local_endpoint().port()) + R"(" })", "Failed to bind"},
      {R"("Fixed": { "Url": ")" + Url("http", FixedPort()) + R"(" })", "Failed to bind"},
      {R"("Twice": { "Url": ")" + Url("http", added) + R"(" })", "Failed to bind"},
      {R"("NoFile": { "Url": "https://127.0.0.1:0", "Certificate": { "Path": ")" + missing + R"(" } })",
       "could not be read"},
      {R"("WrongPassword": { "Url": "https://127.0.0.1:0", "Certificate": { "Path": ")" + first +
           R"(", "Password": "wrong" } })",
       "mac verify failure"},
      {R"("NoCertificate": { "Url": "https://127.0.0.1:0" })", "has no certificate"},
  };
  // "Taken" collides with a foreign socket, "Fixed" with the program's own end point and "Twice"
  // with "Added" in the same section; all three must surface as bind failures. The certificate
  // cases use port 0, so a busy port cannot be what fails them.
  for (const auto& [broken, reason] : cases) {
    const auto logged = Rewrite(R"({ "HttpServer": { "Endpoints": { "A": { "Url": ")" + Url("http", a) +
                                R"(" }, "Added": { "Url": ")" + Url("http", added) + R"(" }, )" + broken +
                                R"( }, "Limits": { "MaxRequestBodySize": 5 } } })");
    EXPECT_EQ(logged.level, LogLevel::Error) << broken;
    EXPECT_NE(logged.exception.find(reason), std::string::npos) << logged.exception;
    // "Added" is valid in itself, so a listener left on it would mean the reload had applied half
    // of the section.
    EXPECT_TRUE(Refused(added)) << broken;
    EXPECT_EQ(Get(a), "plain") << broken;
    // Two are the fixed end point and A.
    EXPECT_EQ(server_->BoundEndpoints().size(), 2u) << broken;
    EXPECT_EQ(section_->CurrentLimits().maxRequestBodySize, 1000u) << broken;
  }
  // The reverse case: the end points are good and a limit is bad. A is left out here, so its still
  // answering shows that the end points were not applied ahead of the limits.
  const auto badLimit = Rewrite(R"({ "HttpServer": { "Endpoints": { "Added": { "Url": ")" + Url("http", added) +
                                R"(" } }, "Limits": { "MaxRequestBodySize": "lots" } } })");
  EXPECT_EQ(badLimit.level, LogLevel::Error);
  EXPECT_EQ(Get(a), "plain");
  EXPECT_TRUE(Refused(added));

  // A good section after the broken ones applies whole.
  const auto good = Rewrite(R"({ "HttpServer": { "Endpoints": { "Added": { "Url": ")" + Url("http", added) +
                            R"(" } }, "Limits": { "MaxRequestBodySize": 5 } } })");
  // The earlier failures must not have left anything behind that holds the port of "Added".
  EXPECT_EQ(good.level, LogLevel::Information);
  EXPECT_EQ(Get(added), "plain");
  EXPECT_TRUE(Refused(a));
  EXPECT_EQ(section_->CurrentLimits().maxRequestBodySize, 5u);
}

// End points are matched by address: kept ones move to their new place, the others are bound or
// closed, and the result names each by its URL; an address named twice fails and changes nothing.
TEST_F(HttpServerReloadTest, AReloadKeepsAddsAndClosesByAddressInTheNewOrder) {
  const ReservedPort a;
  const ReservedPort b;
  const ReservedPort c;
  Start(PlainEndpoints({{"A", a}, {"B", b}}));
  const unsigned short fixed = FixedPort();
  // Asks the server anew at each call, so the same lambda serves before and after every reload.
  const auto ports = [&] {
    std::vector<unsigned short> bound;
    for (const auto& address : server_->BoundEndpoints()) bound.push_back(address.port());
    return bound;
  };
  using Urls = std::vector<std::string>;
  using Ports = std::vector<unsigned short>;

  // From A, B to B, A over TLS, C: B is merely moved, A changes its scheme and C is bound. B
  // therefore appears in none of the three result lists.
  auto result = server_->Reload({Endpoint(b), Endpoint(a, true), Endpoint(c)});
  EXPECT_EQ(result.added, Urls{Url("http", c)});
  EXPECT_EQ(result.changed, Urls{Url("https", a)});
  EXPECT_EQ(result.removed, Urls{});
  EXPECT_EQ(ports(), (Ports{fixed, b, a, c}));

  // C is already bound and is named twice. The failure must leave both the set and its order as
  // they were.
  EXPECT_THROW(server_->Reload({Endpoint(c), Endpoint(a, true), Endpoint(c)}), Exception);
  EXPECT_EQ(ports(), (Ports{fixed, b, a, c}));

  result = server_->Reload({Endpoint(c)});
  EXPECT_EQ(result.added, Urls{});
  EXPECT_EQ(result.changed, Urls{});
  // Removed end points are listed in the order they last had, each under the scheme it was
  // serving, so A appears with https.
  EXPECT_EQ(result.removed, (Urls{Url("http", b), Url("https", a)}));
  EXPECT_EQ(ports(), (Ports{fixed, c}));
  EXPECT_TRUE(Refused(a));
  EXPECT_TRUE(Refused(b));
  EXPECT_EQ(Get(c), "plain");
}

TEST_F(HttpServerReloadTest, ReloadsFromSeveralThreadsAndAStopInTheirMidstLeaveAConsistentServer) {
  const ReservedPort a;
  const ReservedPort b;
  const ReservedPort c;
  Start(PlainEndpoints({{"A", a}}));
  // The sets overlap so that reloads keep, add, close and switch the same ports. The empty one
  // closes all section end points, and the last repeats an address and throws.
  const std::vector<std::vector<HttpEndpoint>> sets = {
      {Endpoint(a)}, {Endpoint(a), Endpoint(b)}, {Endpoint(c), Endpoint(a, true)}, {}, {Endpoint(b), Endpoint(b)}};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        try {
          // The offset t makes the threads begin with different sets. In 15 rounds each thread
          // goes through the five sets three times.
          server_->Reload(sets[static_cast<std::size_t>(t + i) % sets.size()]);
        } catch (const Exception&) {
          // the set with a repeated address
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The order in which the threads finish is open, so one more reload sets a known state that can
  // be checked.
  const auto result = server_->Reload({Endpoint(b)});
  EXPECT_FALSE(result.stopped);
  EXPECT_EQ(Get(b), "plain");
  EXPECT_TRUE(Refused(a));
  EXPECT_TRUE(Refused(c));

  // A stop while reloads keep coming: afterwards nothing listens and reloads do nothing.
  std::atomic<bool> stopped{false};
  std::thread reloader([&] {
    // The modulo 4 leaves out the set that throws, since an exception leaving a thread's function
    // ends the process. The loop runs until the stop and makes at least five reloads even if the
    // stop comes early.
    for (int i = 0; !stopped || i < 5; ++i) server_->Reload(sets[static_cast<std::size_t>(i) % 4]);
  });
  std::this_thread::sleep_for(20ms);
  server_->Stop();
  stopped = true;
  reloader.join();
  // A reload after the stop reports it in the result instead of throwing or binding C.
  EXPECT_TRUE(server_->Reload({Endpoint(c)}).stopped);
  // FixedPort still works here, so BoundEndpoints has to keep its addresses after the stop.
  for (const unsigned short port : {a.Port(), b.Port(), c.Port(), FixedPort()}) EXPECT_TRUE(Refused(port)) << port;
}

}  // namespace
}  // namespace VantorServer::Http
