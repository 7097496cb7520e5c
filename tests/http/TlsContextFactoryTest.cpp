// The TLS end point: PKCS #12 files made by openssl (with and without a password, and an
// older RC2-encrypted one), the failures of a wrong password or a missing file, the workers'
// contexts sharing session tickets (one a handshake), ALPN's choice, and HTTP/1.1 over TLS
// with real clients.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdio>
#include <filesystem>

#include "host/Exception.h"
#include "http/TlsContextFactory.h"
#include "http/HttpTestSupport.h"
#include "support/Files.h"
#include "support/ShellCommand.h"

namespace VantorServer::Http {
namespace {

namespace fs = std::filesystem;
using Testing::RawClient;
using Testing::TestServer;
using namespace std::chrono_literals;

using Testing::RunCommand;

class TlsContextFactoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("vantor-tls-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/key.pem -out " + d +
        "/cert.pem -subj /CN=localhost -days 2 2>/dev/null");
    const std::string in = " -in " + d + "/cert.pem -inkey " + d + "/key.pem";
    RunCommand("openssl pkcs12 -export" + in + " -out " + d + "/password.pfx -passout pass:secret 2>&1");
    RunCommand("openssl pkcs12 -export" + in + " -out " + d + "/legacy.pfx -passout pass:secret -legacy 2>&1");
    RunCommand("openssl pkcs12 -export" + in + " -out " + d +
        "/nopassword.pfx -keypbe NONE -certpbe NONE -nomaciter -passout pass: 2>&1");
    RunCommand("openssl pkcs12 -export" + in + " -out " + d + "/emptypassword.pfx -passout pass: 2>&1");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static fs::path File(const std::string& name) { return dir_ / name; }

  static inline fs::path dir_;
};

TEST_F(TlsContextFactoryTest, OpensFilesWithAndWithoutPasswordAndLegacyOnes) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"password.pfx", "secret"},
      {"legacy.pfx", "secret"},
      {"nopassword.pfx", std::nullopt},
      {"emptypassword.pfx", std::nullopt},
      {"emptypassword.pfx", ""},
  };
  for (const auto& [file, password] : cases) {
    ASSERT_TRUE(fs::exists(File(file))) << file;
    EXPECT_NO_THROW(TlsContextFactory::FromPkcs12(File(file), password)) << file;
  }
}

TEST_F(TlsContextFactoryTest, WrongPasswordMissingFileAndOtherFilesFailClearly) {
  const auto message = [](const fs::path& file, const std::optional<std::string>& password) -> std::string {
    try {
      TlsContextFactory::FromPkcs12(file, password);
    } catch (const Exception& failure) {
      return failure.what();
    }
    return "no failure";
  };
  EXPECT_NE(message(File("password.pfx"), "wrong").find("mac verify failure"), std::string::npos);
  EXPECT_NE(message(File("legacy.pfx"), std::nullopt).find("mac verify failure"), std::string::npos);
  EXPECT_NE(message(File("missing.pfx"), std::nullopt).find("missing.pfx' could not be read"), std::string::npos);
  EXPECT_NE(message(File("cert.pem"), std::nullopt).find("is not a PKCS #12 file"), std::string::npos);
}

// A full handshake between a client of `version` and `server` over memory, offering
// `offered` for resumption (none: a new session). The client's session once the server's
// tickets are read, whether the offered one was resumed, and how many tickets came.
struct Handshake {
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session{nullptr, SSL_SESSION_free};
  bool resumed = false;
  int tickets = 0;
};
Handshake Connect(SSL_CTX* server, int version, SSL_SESSION* offered) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientContext(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(clientContext.get(), version);
  SSL_CTX_set_max_proto_version(clientContext.get(), version);
  std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(clientContext.get()), SSL_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> serving(SSL_new(server), SSL_free);
  Handshake result;
  // Counts the NewSessionTicket messages that the client reads.
  SSL_set_msg_callback(client.get(), [](int written, int, int contentType, const void* message, std::size_t length,
                                        SSL*, void* tickets) {
    constexpr int kHandshake = 22, kNewSessionTicket = 4;
    if (!written && contentType == kHandshake && length > 0 &&
        static_cast<const unsigned char*>(message)[0] == kNewSessionTicket) {
      ++*static_cast<int*>(tickets);
    }
  });
  SSL_set_msg_callback_arg(client.get(), &result.tickets);
  BIO* clientEnd = nullptr;
  BIO* serverEnd = nullptr;
  BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0);
  SSL_set_bio(client.get(), clientEnd, clientEnd);
  SSL_set_bio(serving.get(), serverEnd, serverEnd);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(serving.get());
  if (offered) SSL_set_session(client.get(), offered);
  for (int turn = 0; turn < 10 && !(SSL_is_init_finished(client.get()) && SSL_is_init_finished(serving.get()));
       ++turn) {
    SSL_do_handshake(client.get());
    SSL_do_handshake(serving.get());
  }
  if (!SSL_is_init_finished(client.get()) || !SSL_is_init_finished(serving.get())) return result;
  char byte = 0;
  SSL_read(client.get(), &byte, 1);  // takes the tickets that follow a TLS 1.3 handshake
  result.session.reset(SSL_get1_session(client.get()));
  result.resumed = SSL_session_reused(client.get()) == 1;
  // Ended as if closed cleanly: a session of a connection dropped unclosed is not resumed.
  SSL_set_shutdown(client.get(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  return result;
}

TEST_F(TlsContextFactoryTest, EachWorkerHasItsOwnContextAndATicketOfOneResumesOnAnother) {
  const auto contexts = TlsContextFactory::FromPkcs12(File("password.pfx"), "secret", 3);
  ASSERT_EQ(contexts->Size(), 3u);
  EXPECT_NE(contexts->For(0), contexts->For(1));
  EXPECT_NE(contexts->For(1), contexts->For(2));
  EXPECT_EQ(contexts->For(3), contexts->For(0));
  // Contexts of another load have keys of their own: the control that resumption is real.
  const auto other = TlsContextFactory::FromPkcs12(File("password.pfx"), "secret", 1);
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    const Handshake first = Connect(contexts->For(0)->native_handle(), version, nullptr);
    ASSERT_TRUE(first.session);
    EXPECT_FALSE(first.resumed);
    // One ticket a handshake: TLS 1.3 sends a single one, after a resumption too, so a
    // client that reconnects always has one to offer.
    EXPECT_EQ(first.tickets, 1);
    for (std::size_t worker = 0; worker < 3; ++worker) {
      const Handshake again = Connect(contexts->For(worker)->native_handle(), version, first.session.get());
      EXPECT_TRUE(again.resumed) << worker;
      if (version == TLS1_3_VERSION) {
        EXPECT_EQ(again.tickets, 1) << worker;
      }
    }
    const Handshake elsewhere = Connect(other->For(0)->native_handle(), version, first.session.get());
    EXPECT_TRUE(elsewhere.session);
    EXPECT_FALSE(elsewhere.resumed);
  }
}

class TlsEndPointTest : public TlsContextFactoryTest {
 protected:
  void SetUp() override {
    HttpEndpoint plain;
    plain.address = {boost::asio::ip::address_v4::loopback(), 0};
    HttpEndpoint tls = plain;
    tls.tls = true;
    tls.certificateFile = File("legacy.pfx");
    tls.certificatePassword = "secret";
    server_ = std::make_unique<TestServer>(HttpLimits{}, std::vector<HttpEndpoint>{plain, tls});
    server_->Router().Map("GET", "/x", [](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
      HttpResponse response;
      response.body = request.secure ? "secure" : "plain";
      co_return response;
    });
    server_->Start();
  }

  std::string TlsPort() const { return std::to_string(server_->Port(1)); }

  std::unique_ptr<TestServer> server_;
};

TEST_F(TlsEndPointTest, CurlGetsAnAnswerOverTlsWithHttp1) {
  const std::string body = RunCommand("curl -sk --http1.1 --max-time 5 https://127.0.0.1:" + TlsPort() + "/x");
  EXPECT_EQ(body, "secure");
  const std::string plain = RunCommand("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(server_->Port(0)) + "/x");
  EXPECT_EQ(plain, "plain");
}

TEST_F(TlsEndPointTest, AlpnPrefersH2AndFallsBackToHttp1) {
  const std::string connect = "openssl s_client -connect 127.0.0.1:" + TlsPort() + " -servername localhost ";
  EXPECT_NE(RunCommand("echo | " + connect + "-alpn h2,http/1.1 2>&1").find("ALPN protocol: h2"), std::string::npos);
  EXPECT_NE(RunCommand("echo | " + connect + "-alpn http/1.1 2>&1").find("ALPN protocol: http/1.1"), std::string::npos);
  // Nothing in common: no ALPN answer, and the connection speaks HTTP/1.1.
  const std::string none = RunCommand("printf 'GET /x HTTP/1.1\\r\\nHost: h\\r\\nConnection: close\\r\\n\\r\\n' | " + connect +
                               "-alpn spdy/3 -ign_eof 2>&1");
  EXPECT_NE(none.find("No ALPN negotiated"), std::string::npos) << none;
  EXPECT_NE(none.find("HTTP/1.1 200 OK"), std::string::npos) << none;
  EXPECT_NE(none.find("secure"), std::string::npos) << none;
}

TEST_F(TlsEndPointTest, TruncatedAndBogusHandshakesAreClosedAndTheServerGoesOn) {
  {
    RawClient client(server_->Port(1));
    // The first bytes of a ClientHello record, then silence closed by the client.
    client.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  }
  {
    RawClient client(server_->Port(1));
    client.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(client.ReadUntilClosed(5s));
  }
  EXPECT_EQ(RunCommand("curl -sk --http1.1 --max-time 5 https://127.0.0.1:" + TlsPort() + "/x"), "secure");
}

TEST_F(TlsEndPointTest, OldProtocolVersionsAreRefused) {
  const std::string old = RunCommand("echo | openssl s_client -connect 127.0.0.1:" + TlsPort() + " -tls1_1 2>&1");
  EXPECT_NE(old.find("alert protocol version"), std::string::npos) << old;
  EXPECT_NE(old.find("Cipher is (NONE)"), std::string::npos) << old;
  const std::string current = RunCommand("echo | openssl s_client -connect 127.0.0.1:" + TlsPort() + " -tls1_2 2>&1");
  EXPECT_NE(current.find("TLSv1.2"), std::string::npos) << current;
}

}  // namespace
}  // namespace VantorServer::Http
