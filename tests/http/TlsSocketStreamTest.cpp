/*
 * Runs TlsSocketStream as the server end of real TLS connections over loopback. The fixture's Run
 * accepts one connection on an io_context, gives the socket to the test's server coroutine, and
 * runs a blocking client on a second thread. The servers report failures as returned error codes
 * or texts, so one comparison after Run shows both the outcome and its cause. For the ways a
 * connection can end, asio::ssl::stream serves the same client first and its result is the
 * expected one. Data that both threads touch during a run is atomic or signalled through a
 * promise; the rest is compared after Run has joined the client.
 */
#include "http/TlsSocketStream.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace VantorServer::Http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
// Makes an Asio operation hand back its error as the first tuple element instead of throwing it,
// so the reference server can compare it.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The static local is initialised on the first call only, so openssl runs once per process and the
// tests share one key and certificate. If the initialiser throws, the static stays unset and the
// next call tries again.
const std::filesystem::path& CertificateFolder() {
  static const std::filesystem::path folder = [] {
    // mkdtemp replaces the six X's in place, so this has to be a writable array and not a pointer
    // to a literal.
    char pattern[] = "/tmp/vantor-tls-XXXXXX";
    const std::filesystem::path made = mkdtemp(pattern);
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=127.0.0.1 -keyout " + (made / "key.pem").string() + " -out " +
                                (made / "cert.pem").string() + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    return made;
  }();
  return folder;
}

// A client's next layer that hands the socket one byte per write, so that the server finds
// every record cut into pieces.
class OneByteWrites {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit OneByteWrites(asio::io_context& io) : socket_(io) {}
  executor_type get_executor() { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }

  // Reads pass through unchanged; only the direction from client to server is cut up.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& error) {
    return socket_.read_some(buffers, error);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& error) {
    // Only the first buffer of the sequence is looked at. Taking less than was offered is allowed
    // for write_some, and the TLS stream above calls again for the rest. The min with 1 keeps an
    // empty buffer at zero bytes.
    const asio::const_buffer first = *asio::buffer_sequence_begin(buffers);
    // Gives the byte time to leave before the next one follows, which makes it likelier that the
    // server reads them separately.
    std::this_thread::sleep_for(50us);
    return socket_.write_some(asio::buffer(first.data(), std::min<std::size_t>(first.size(), 1)), error);
  }

 private:
  tcp::socket socket_;
};

// A client's connection with the handshake made.
struct TlsClient {
  TlsClient(asio::ssl::context& tls, unsigned short port) : stream(io, tls) {
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    stream.handshake(asio::ssl::stream_base::client);
  }

  // Must stay declared before stream: members are built in this order and destroyed in reverse,
  // and the stream's socket needs the io_context at both ends of its life.
  asio::io_context io;
  asio::ssl::stream<tcp::socket> stream;
};

// A server that takes one connection and runs the test's coroutine on it, and a client on a
// thread of its own.
class TlsSocketStreamTest : public ::testing::Test {
 protected:
  TlsSocketStreamTest() {
    // The certificate is self-signed, so the client context below has verification turned off;
    // otherwise each client handshake would fail.
    serverTls_.use_certificate_chain_file((CertificateFolder() / "cert.pem").string());
    serverTls_.use_private_key_file((CertificateFolder() / "key.pem").string(), asio::ssl::context::pem);
    clientTls_.set_verify_mode(asio::ssl::verify_none);
  }

  // Returns what the server's coroutine returned.
  template <class T>
  T Run(std::function<asio::awaitable<T>(tcp::socket)> server, std::function<void(unsigned short)> client) {
    asio::io_context io;
    // Port 0 lets the system pick a free one. The acceptor listens from here on, so a client that
    // connects before async_accept is reached waits in the backlog.
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread peer([&, port = acceptor.local_endpoint().port()] { client(port); });
    // The captures live in this lambda object and not in the coroutine's frame, so it has to be a
    // named local that outlasts the run. A temporary would leave the suspended coroutine with
    // dangling references.
    auto served = [&]() -> asio::awaitable<T> {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      co_return co_await server(std::move(socket));
    };
    auto result = asio::co_spawn(io, served(), asio::use_future);
    // Returns as soon as no work is left, which is normally when the server's coroutine ends, and
    // after 20 s at the latest.
    io.run_for(20s);
    // Joined before get, because get rethrows an exception of the coroutine, and destroying a
    // thread that is still joinable would terminate the process. The join also makes what the
    // client wrote visible to the test.
    peer.join();
    return result.get();
  }

  asio::ssl::context serverTls_{asio::ssl::context::tls_server};
  asio::ssl::context clientTls_{asio::ssl::context::tls_client};
};

// The handshake and the reads end with the errors that Asio's own stream gave: the log lines
// and the closing paths depend on them.
struct EndCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Called once for each of the two streams, on the client's thread, so it must behave the same
  // both times.
  std::function<void(asio::ssl::context&, unsigned short)> client;
};

class TlsSocketStreamEndTest : public TlsSocketStreamTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TlsSocketStreamEndTest, EndsWithTheErrorOfAsiosStream) {
  // The server reads until an error and returns it, with what it read.
  using Outcome = std::pair<boost::system::error_code, std::string>;
  auto asios = [this](tcp::socket socket) -> asio::awaitable<Outcome> {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), serverTls_);
    auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAsTuple);
    std::string read;
    // A failed handshake skips the loop, and its error is returned with an empty text. Otherwise
    // bytes are appended before the error is looked at, so data that came with the final error
    // still counts.
    while (!error) {
      char chunk[64];
      auto [failure, size] = co_await stream.async_read_some(asio::buffer(chunk), kAsTuple);
      read.append(chunk, size);
      error = failure;
    }
    co_return Outcome{error, read};
  };
  auto ours = [this](tcp::socket socket) -> asio::awaitable<Outcome> {
    TlsSocketStream stream(std::move(socket), serverTls_);
    boost::system::error_code error = co_await stream.Handshake(asio::ssl::stream_base::server);
    std::string read;
    while (!error) {
      char chunk[64];
      auto [failure, size] = co_await stream.ReadSome(asio::buffer(chunk));
      read.append(chunk, size);
      error = failure;
    }
    co_return Outcome{error, read};
  };
  auto client = [this](unsigned short port) { GetParam().client(clientTls_, port); };
  // The result type is spelled out because it cannot be deduced from a lambda through
  // std::function.
  const Outcome expected = Run<Outcome>(asios, client);
  const Outcome outcome = Run<Outcome>(ours, client);
  EXPECT_TRUE(expected.first);
  EXPECT_EQ(outcome.first, expected.first) << outcome.first.message() << " / " << expected.first.message();
  EXPECT_EQ(outcome.first.message(), expected.first.message());
  EXPECT_EQ(outcome.second, expected.second);
}

void ConnectPlain(asio::io_context& io, tcp::socket& socket, unsigned short port) {
  socket = tcp::socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TlsSocketStreamEndTest,
    ::testing::Values(
        EndCase{"CloseWithoutCloseNotify",
                [](asio::ssl::context& tls, unsigned short port) {
                  TlsClient client(tls, port);
                  auto& stream = client.stream;
                  asio::write(stream, asio::buffer(std::string("request")));
                  // A close with unread bytes (the session tickets) would be a reset instead.
                  stream.next_layer().shutdown(tcp::socket::shutdown_send);
                  // Reads the raw socket below TLS, which drains the server's encrypted bytes
                  // without interpreting them. The loop ends with the error that the server's
                  // close brings.
                  char chunk[1024];
                  boost::system::error_code end;
                  while (!end) stream.next_layer().read_some(asio::buffer(chunk), end);
                }},
        EndCase{"CloseNotify",
                [](asio::ssl::context& tls, unsigned short port) {
                  TlsClient client(tls, port);
                  asio::write(client.stream, asio::buffer(std::string("request")));
                  // shutdown sends close_notify and then waits for the server's. The reference
                  // server drops its stream after the error without sending one, so a failure here
                  // is expected.
                  boost::system::error_code ignored;
                  client.stream.shutdown(ignored);
                }},
        EndCase{"PlainTextInsteadOfAHandshake",
                [](asio::ssl::context&, unsigned short port) {
                  asio::io_context io;
                  tcp::socket socket(io);
                  ConnectPlain(io, socket, port);
                  // The first byte is 'G' (0x47), where a TLS handshake record starts with 0x16,
                  // so the server's handshake fails on it.
                  asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n")));
                  char byte;
                  boost::system::error_code ignored;
                  // Blocks until the server sends something or closes, so the client does not hang
                  // up before the text has been judged.
                  socket.read_some(asio::buffer(&byte, 1), ignored);
                }},
        EndCase{"CloseInTheMiddleOfTheHandshake",
                [](asio::ssl::context&, unsigned short port) {
                  asio::io_context io;
                  tcp::socket socket(io);
                  // The five header bytes sent next announce a body of 0x0200 = 512 bytes, but one
                  // follows. Leaving the scope then closes the socket while the server still waits
                  // for 511. The string's explicit length of 6 matters, since a plain literal
                  // would end at its zero byte after four.
                  ConnectPlain(io, socket, port);
                  // The start of a TLS record of a handshake message, and no more.
                  asio::write(socket, asio::buffer(std::string("\x16\x03\x01\x02\x00\x01", 6)));
                }},
        EndCase{"ResetAfterTheHandshake",
                [](asio::ssl::context& tls, unsigned short port) {
                  TlsClient client(tls, port);
                  // Lingering for zero seconds makes close send a reset instead of an orderly end
                  // of stream.
                  client.stream.next_layer().set_option(asio::socket_base::linger(true, 0));
                  client.stream.next_layer().close();
                }}),
    [](const ::testing::TestParamInfo<EndCase>& test) { return std::string(test.param.name); });

// Both versions, the client's records each cut into one-byte pieces.
class TlsSocketStreamPiecesTest : public TlsSocketStreamTest, public ::testing::WithParamInterface<int> {};

TEST_P(TlsSocketStreamPiecesTest, RecordsArrivingOneByteAtATimeAreRead) {
  const std::string request(300, 'q');
  auto server = [this, &request](tcp::socket socket) -> asio::awaitable<std::string> {
    TlsSocketStream stream(std::move(socket), serverTls_);
    if (const auto error = co_await stream.Handshake(asio::ssl::stream_base::server)) co_return error.message();
    std::string read;
    // One ReadSome may return less than the 300 bytes, so the server collects until the whole
    // request is there.
    while (read.size() < request.size()) {
      char chunk[1024];
      auto [error, size] = co_await stream.ReadSome(asio::buffer(chunk));
      if (error) co_return error.message();
      read.append(chunk, size);
    }
    auto [error, written] = co_await stream.Write(asio::buffer(read));
    if (error) co_return error.message();
    co_return read;
  };
  std::string echoed;
  auto client = [this, &request, &echoed](unsigned short port) {
    // Only the upper bound is set: 1.2 rules out 1.3, while 1.3 leaves the handshake to settle on
    // the highest version both ends share. The context belongs to this test's own fixture object,
    // so the limit does not reach the other parameter's run.
    SSL_CTX_set_max_proto_version(clientTls_.native_handle(), GetParam());
    asio::io_context io;
    asio::ssl::stream<OneByteWrites> stream(io, clientTls_);
    stream.next_layer().lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    // Without this, Nagle's algorithm would merge the one-byte writes into larger segments. It has
    // to follow connect, which opens the socket.
    stream.next_layer().lowest_layer().set_option(tcp::no_delay(true));
    stream.handshake(asio::ssl::stream_base::client);
    asio::write(stream, asio::buffer(request));
    echoed.resize(request.size());
    asio::read(stream, asio::buffer(echoed));
  };
  EXPECT_EQ(Run<std::string>(server, client), request);
  EXPECT_EQ(echoed, request);
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsSocketStreamPiecesTest, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION));

// An answer far larger than the socket buffers waits for the peer to read, while a read waits
// on the same stream for the peer's next message, as on an HTTP/2 connection.
TEST_F(TlsSocketStreamTest, LargeWriteWaitsForThePeerWhileAReadWaits) {
  std::string answer(8 << 20, '\0');
  // The period of 23 does not divide a full record: 16384 = 712 * 23 + 8. A lost or doubled record
  // would therefore shift the letters by 8 and show in the comparison.
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>('a' + i % 23);
  auto server = [this, &answer](tcp::socket socket) -> asio::awaitable<std::string> {
    auto stream = std::make_shared<TlsSocketStream>(std::move(socket), serverTls_);
    if (const auto error = co_await stream->Handshake(asio::ssl::stream_base::server)) co_return error.message();
    auto read = std::make_shared<std::string>();
    auto reader = [stream, read]() -> asio::awaitable<void> {
      char chunk[64];
      auto [error, size] = co_await stream->ReadSome(asio::buffer(chunk));
      read->assign(chunk, size);
    };
    // Spawned and not awaited, so the read is outstanding during the Write below. It cannot finish
    // early, as the client sends "next" only after it has read the whole answer.
    auto readDone = asio::co_spawn(stream->get_executor(), reader(), asio::use_future);
    auto [error, written] = co_await stream->Write(asio::buffer(answer));
    if (error) co_return error.message();
    // Write is expected to take the whole buffer in one call, unlike ReadSome, which may return
    // less.
    if (written != answer.size()) co_return "short";
    asio::steady_timer pause(stream->get_executor());
    // Blocking on the future would stall the one thread that also runs the reader, and neither
    // would go on. Polling with a zero wait and sleeping on a timer hands the thread back between
    // checks.
    while (readDone.wait_for(0s) != std::future_status::ready) {
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return *read;
  };
  std::string received;
  auto client = [this, &answer, &received](unsigned short port) {
    TlsClient peer(clientTls_, port);
    auto& stream = peer.stream;
    std::this_thread::sleep_for(200ms);  // the server's send buffer fills meanwhile
    received.resize(answer.size());
    asio::read(stream, asio::buffer(received));
    asio::write(stream, asio::buffer(std::string("next")));
  };
  EXPECT_EQ(Run<std::string>(server, client), "next");
  // Compared inside EXPECT_TRUE, so a failure does not print two texts of 8 MiB.
  EXPECT_TRUE(received == answer);
}

// Writes taken at once until the peer's window is full; the one that would block is finished
// by a Write of the same bytes, and the peer reads every byte once, in order.
TEST_F(TlsSocketStreamTest, WriteThatWouldBlockIsFinishedByAWriteOfTheSameBytes) {
  std::string piece(16 * 1024, '\0');
  // Raised by the server's thread and read by the client's while both run, hence atomic.
  std::atomic<std::size_t> pieces = 0;
  auto server = [this, &piece, &pieces](tcp::socket socket) -> asio::awaitable<std::string> {
    TlsSocketStream stream(std::move(socket), serverTls_);
    if (const auto error = co_await stream.Handshake(asio::ssl::stream_base::server)) co_return error.message();
    for (;;) {
      // Byte i of piece p is 'a' + (p + i) % 26, so neighbouring pieces differ throughout and a
      // swapped or repeated one is noticed. For p = 3 and i = 25 that is 28 % 26 = 2, a 'c'.
      for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + (pieces + i) % 26);
      boost::system::error_code error;
      const std::size_t taken = stream.TryWrite(asio::buffer(piece), error);
      if (error) co_return error.message();
      // Counted before the check for a full socket, so the total includes the piece that was not
      // taken and that the Write after the loop delivers. Leaving the loop here also keeps piece
      // unchanged for that Write.
      ++pieces;
      if (taken == 0) break;
      // TryWrite has to take a piece whole or not at all; anything between fails the test.
      if (taken != piece.size()) co_return "part of a piece";
    }
    auto [error, written] = co_await stream.Write(asio::buffer(piece));
    if (error) co_return error.message();
    co_return written == piece.size() ? "written" : "short";
  };
  std::string received;
  auto client = [this, &pieces, &received](unsigned short port) {
    TlsClient peer(clientTls_, port);
    auto& stream = peer.stream;
    std::this_thread::sleep_for(300ms);  // the server writes until the socket is full
    boost::system::error_code error;
    char chunk[16384];
    while (!error) {
      const std::size_t size = stream.read_some(asio::buffer(chunk), error);
      received.append(chunk, size);
      // Once the server has left its loop the count is final and covers the held-back piece, so
      // the client reads on until that one has arrived too. The test for zero keeps 0 == 0 from
      // counting as complete.
      if (pieces > 0 && received.size() == pieces * 16 * 1024) break;
    }
  };
  EXPECT_EQ(Run<std::string>(server, client), "written");
  // A count of 1 would mean that the very first TryWrite took nothing, and the change from
  // immediate to waiting writes would not have been exercised.
  ASSERT_GT(pieces, 1u);
  ASSERT_EQ(received.size(), pieces * piece.size());
  for (std::size_t p = 0; p < pieces; ++p) {
    // Steps of 997 sample 17 positions in each piece, 0 to 15952, instead of all 16384.
    for (std::size_t i = 0; i < piece.size(); i += 997) {
      ASSERT_EQ(received[p * piece.size() + i], static_cast<char>('a' + (p + i) % 26)) << p << " " << i;
    }
  }
}

// A write that waits for a peer that reads nothing ends when the connection's time limit
// cancels or closes the socket.
class TlsSocketStreamStalledTest : public TlsSocketStreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TlsSocketStreamStalledTest, WriteToAPeerThatReadsNothingEndsWhenTheSocketIsCancelled) {
  const bool close = GetParam();
  const std::string answer(8 << 20, 'x');
  // Keeps the client connected until Write has ended. If it left sooner, its close would end the
  // Write with a different error than the one under test.
  std::promise<void> ended;
  auto server = [&](tcp::socket socket) -> asio::awaitable<std::string> {
    TlsSocketStream stream(std::move(socket), serverTls_);
    if (const auto error = co_await stream.Handshake(asio::ssl::stream_base::server)) co_return error.message();
    // Started after the handshake, so the 200 ms run against the Write alone. The handler runs on
    // the io_context's thread while the coroutine is suspended in Write.
    asio::steady_timer limit(stream.get_executor(), 200ms);
    limit.async_wait([&stream, close](const boost::system::error_code&) {
      boost::system::error_code ignored;
      if (close) {
        stream.next_layer().close(ignored);
      } else {
        stream.next_layer().cancel(ignored);
      }
    });
    auto [error, written] = co_await stream.Write(asio::buffer(answer));
    // Set before the result is judged, so the client is released whether or not the Write failed.
    ended.set_value();
    if (written >= answer.size()) co_return "all written";
    co_return error.message();
  };
  auto client = [&](unsigned short port) {
    const TlsClient peer(clientTls_, port);  // reads nothing
    // The 10 s stay below Run's 20 s. If cancelling did not end the Write, the client would leave
    // first, and its close could still end it with another message that fails the comparison.
    ended.get_future().wait_for(10s);
  };
  // Asio completes a pending wait with operation_aborted both when the socket is cancelled and
  // when it is closed locally, so one expectation serves both parameters.
  EXPECT_EQ(Run<std::string>(server, client),
            boost::system::error_code(asio::error::operation_aborted).message());
}

INSTANTIATE_TEST_SUITE_P(CancelOrClose, TlsSocketStreamStalledTest, ::testing::Bool());

}  // namespace
}  // namespace VantorServer::Http
