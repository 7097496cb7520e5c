// The server around the connections: the connection cap, graceful stop, the choice of
// HTTP/2 by its client preface on the plain end point, and bind failures.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <set>
#include <sstream>

#include "host/Exception.h"
#include "host/WorkerPool.h"
#include "http/HttpStatusException.h"
#include "http/HttpTestSupport.h"

namespace VantorServer::Http {
namespace {

using Testing::RawClient;
using Testing::TestServer;
using namespace std::chrono_literals;

// The wait suspends the coroutine on its own executor instead of blocking, so a slow request
// leaves its pool thread free for others.
RequestHandler Slow(std::chrono::milliseconds delay) {
  return [delay](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
    HttpResponse response;
    response.body = "slow";
    co_return response;
  };
}

// The condition is tried before the deadline is looked at, so it is evaluated at least once; then
// it is polled every 5 ms.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 3s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(HttpServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  HttpLimits limits;
  limits.maxConcurrentConnections = 2;
  TestServer server(limits);
  server.Router().Map("GET", "/x", Testing::Answer("x"));
  server.Start();

  // Held by pointer so that it can be closed in the middle of the test.
  auto first = std::make_unique<RawClient>(server.Port());
  RawClient second(server.Port());
  // A connect succeeds as soon as the system has queued it, before the server has accepted it.
  // Without this wait the third client could take a place before one of the first two.
  ASSERT_TRUE(WaitFor([&] { return server.Server().ConnectionCount() == 2; }));
  RawClient third(server.Port());
  const auto refused = third.ReadUntilClosed(3s);
  ASSERT_TRUE(refused);
  // A refused connection is closed without a single byte, not even an error response.
  EXPECT_EQ(*refused, "");

  // Being at the cap must not disturb the connections already let in.
  second.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(second.ReadResponse());
  first.reset();
  // The server notices the closed client a little later. Connecting before the count has dropped
  // would get the fourth client refused as well.
  ASSERT_TRUE(WaitFor([&] { return server.Server().ConnectionCount() == 1; }));
  RawClient fourth(server.Port());
  fourth.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto response = fourth.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "x");
}

// Connections that wait together, while every thread is busy, are taken by the threads' accept
// loops as they come free: each is served, and those beyond the cap are still closed at once.
TEST(HttpServerTest, ConnectionsThatArriveTogetherAreEachServedOrRefused) {
  struct Case {
    std::size_t cap;
    int clients;
    int answered;
  };
  // With a cap of 1000 all 40 clients are answered; with a cap of 30, 30 are answered and the
  // other 10 closed.
  for (const Case& c : {Case{1000, 40, 40}, Case{30, 40, 30}}) {
    SCOPED_TRACE(c.cap);
    HttpLimits limits;
    limits.maxConcurrentConnections = c.cap;
    TestServer server(limits);
    server.Router().Map("GET", "/x", Testing::Answer("x"));
    server.Start();

    // Every thread of the pool is held while the clients connect and send, so that all of
    // them are waiting when the accept loops next run.
    std::promise<void> release;
    // A shared future, because each blocking task needs a copy of its own to wait on the one
    // promise.
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<std::size_t> held{0};
    // One blocking task for each of the pool's contexts.
    for (std::size_t i = 0; i < server.Pool().Size(); ++i) {
      boost::asio::post(server.Pool().Context(i), [&held, released] {
        ++held;
        released.wait();
      });
    }
    // Clients may connect only once all the tasks are running; a thread still free would accept
    // some of them early.
    ASSERT_TRUE(WaitFor([&] { return held == server.Pool().Size(); }));
    std::vector<std::unique_ptr<RawClient>> clients;
    // Connecting and sending work without an accept, as the system completes connections into the
    // listening queue and buffers their bytes.
    for (int i = 0; i < c.clients; ++i) {
      clients.push_back(std::make_unique<RawClient>(server.Port()));
      clients.back()->Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    }
    release.set_value();

    int answered = 0;
    int refused = 0;
    for (auto& client : clients) {
      // Which clients are refused is not fixed, so they are counted. A client that is neither
      // answered nor closed goes into neither count and fails the sums below.
      const auto response = client->ReadResponse();
      if (response && response->body == "x") {
        ++answered;
      } else if (client->Closed()) {
        ++refused;
      }
    }
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(refused, c.clients - c.answered);
    // The answered clients are still held and their connections kept alive, so the server must
    // count exactly those; refused ones may not linger in the count.
    EXPECT_EQ(server.Server().ConnectionCount(), static_cast<std::size_t>(c.answered));
  }
}

TEST(HttpServerTest, StopLetsRunningRequestsFinishAndClosesIdleConnections) {
  TestServer server;
  server.Router().Map("GET", "/slow", Slow(400ms));
  server.Router().Map("GET", "/x", Testing::Answer("x"));
  server.Start();
  // Kept in a variable because it is needed again after the server has stopped.
  const unsigned short port = server.Port();

  RawClient idle(port);
  idle.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(idle.ReadResponse());
  RawClient busy(port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  // Gives the slow request time to reach its handler; about 300 of its 400 ms remain when the stop
  // begins.
  std::this_thread::sleep_for(100ms);

  const auto start = std::chrono::steady_clock::now();
  // Stop blocks until the connections are done, so it runs on another thread while this one reads
  // the responses.
  auto stopped = std::async(std::launch::async, [&] { server.Server().Stop(); });
  const auto response = busy.ReadResponse(false, 3s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "slow");
  // The response finishes normally but announces that the connection will close, since the server
  // is stopping.
  EXPECT_FALSE(response->keepAlive);
  const auto idleRest = idle.ReadUntilClosed(2s);
  ASSERT_TRUE(idleRest);
  // The idle connection is closed without further bytes, as no request was open on it.
  EXPECT_EQ(*idleRest, "");
  stopped.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(server.Server().ConnectionCount(), 0u);
  // Braces make a temporary; with parentheses the statement would declare a new variable named
  // port.
  EXPECT_THROW(RawClient{port}, std::runtime_error);
}

TEST(HttpServerTest, StopClosesRequestsThatOutlastTheGracePeriod) {
  HttpLimits limits;
  // The handler takes 5 seconds and the grace period is 200 ms, so a Stop that returns in under 2
  // seconds cannot have waited for the handler.
  limits.shutdownGracePeriod = 200ms;
  TestServer server(limits);
  server.Router().Map("GET", "/slow", Slow(5s));
  server.Start();
  RawClient busy(server.Port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  server.Server().Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(busy.ReadUntilClosed(2s));
}

TEST(HttpServerTest, ClientPrefaceOnThePlainEndPointIsNotTakenForHttp1) {
  TestServer server;
  server.Router().Map("GET", "/x", Testing::Answer("x"));
  server.Start();
  RawClient client(server.Port());
  // The preface in two pieces, the first of which also starts like an HTTP/1.1 request line.
  client.Send("PRI * HTTP/2.0\r\n");
  // The pause lets the server see the first 16 of the preface's 24 bytes alone, when it cannot yet
  // tell that the rest will follow.
  std::this_thread::sleep_for(50ms);
  client.Send("\r\nSM\r\n\r\n");
  client.ReadSome(500ms);
  const auto raw = client.ReadUntilClosed(500ms);
  // There is a value only if the server closed the connection in time. An HTTP/2 connection may
  // well stay open, and then there is no text to search.
  if (raw) {
    EXPECT_EQ(raw->find("HTTP/1.1"), std::string::npos) << *raw;
  }
}

// A new connection's first bytes are taken whether they are there when the connection is
// served, come a while later, or come in pieces; a peer that leaves without a byte is forgotten.
TEST(HttpServerTest, TheFirstRequestIsTakenHoweverItsBytesArrive) {
  TestServer server;
  server.Router().Map("GET", "/x", Testing::Answer("x"));
  server.Start();
  // Asking for the close lets the connection count return to zero, which the last check waits for.
  const std::string request = "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::chrono::milliseconds before;  // after connecting, before the first byte
    std::size_t firstPiece;            // bytes sent first; the rest 30 ms later
  };
  // A first piece as long as the request means one send and no second one. One byte is just "G";
  // five are "GET /", which splits the request line inside its path.
  for (const Case& c : {Case{"at once", 0ms, request.size()}, Case{"a while later", 50ms, request.size()},
                        Case{"one byte, then the rest", 0ms, 1}, Case{"later, in two pieces", 50ms, 5}}) {
    SCOPED_TRACE(c.name);
    RawClient client(server.Port());
    std::this_thread::sleep_for(c.before);
    client.Send(std::string_view(request).substr(0, c.firstPiece));
    if (c.firstPiece < request.size()) {
      std::this_thread::sleep_for(30ms);
      client.Send(std::string_view(request).substr(c.firstPiece));
    }
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "x");
  }
  {
    // Connects and leaves at once without sending. The count below reaches zero only if the server
    // drops this connection too.
    RawClient silent(server.Port());
  }
  EXPECT_TRUE(WaitFor([&] { return server.Server().ConnectionCount() == 0; }));
}

// A request reports its peer's address and port as the socket has them, also on a listener
// on every address.
TEST(HttpServerTest, RequestsReportThePeerOfTheirConnection) {
  for (const auto* listen : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(listen);
    HttpEndpoint endpoint;
    // Port 0 lets the system choose; the client then asks the test server for the port it got.
    endpoint.address = {boost::asio::ip::make_address(listen), 0};
    TestServer server({}, {endpoint});
    server.Router().Map("GET", "/peer", [](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
      HttpResponse response;
      std::ostringstream peer;
      peer << request.remote;
      response.body = peer.str();
      co_return response;
    });
    server.Start();
    RawClient client(server.Port());
    client.Send("GET /peer HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    // The client's own end: the loopback address and its ephemeral port, not the server's.
    EXPECT_EQ(response->body.rfind("127.0.0.1:", 0), 0u) << response->body;
    // The check above compares the start of the text; these two rule out a port that was not
    // filled in and the server's own port.
    EXPECT_NE(response->body, "127.0.0.1:0");
    EXPECT_NE(response->body, "127.0.0.1:" + std::to_string(server.Port()));
  }
}

// The dispatcher answers its own failures; one that fails all the same ends only its request,
// answered with the status its failure carries, else 500, and the connection goes on.
TEST(HttpServerTest, AFailingDispatcherIsAnsweredAndTheConnectionGoesOn) {
  WorkerPool pool(1);
  // The server is built by hand here, because the failing dispatcher has to be called directly
  // with no router in between.
  HttpServerOptions options;
  HttpEndpoint plain;
  plain.address = {boost::asio::ip::address_v4::loopback(), 0};
  options.endpoints = {plain};
  options.dispatcher = [](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
    if (request.path == "/status") throw HttpStatusException(415, "refused");
    // An int is not derived from std::exception, so a handler for that type alone would let it
    // through.
    if (request.path == "/other") throw 7;
    if (request.path == "/failure") throw std::runtime_error("failed");
    co_return HttpResponse{};
  };
  HttpServer server(pool, std::move(options));
  server.Start();
  RawClient client(server.BoundEndpoints().at(0).port());
  // All four requests use the same client. The plain "/" comes last and shows that the connection
  // still works after three failures.
  const std::pair<std::string, int> cases[] = {{"/status", 415}, {"/other", 500}, {"/failure", 500}, {"/", 200}};
  for (const auto& [path, status] : cases) {
    client.Send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->status, status) << path;
    // The texts "refused" and "failed" must not reach the client; the failures are answered by
    // status alone.
    EXPECT_EQ(response->body, "") << path;
    EXPECT_TRUE(response->keepAlive) << path;
  }
  // The server stops before the pool, whose threads it needs to finish its connections.
  server.Stop();
  pool.Stop();
}

TEST(HttpServerTest, PortInUseFailsTheStartWithTheAddress) {
  TestServer first;
  first.Start();
  HttpEndpoint taken;
  // The port that the first server got from the system and still holds, so the second cannot bind
  // it.
  taken.address = {boost::asio::ip::address_v4::loopback(), first.Port()};
  TestServer second(HttpLimits{}, {taken});
  try {
    second.Start();
    FAIL() << "bound a port in use";
  } catch (const Exception& failure) {
    // The message has to name the address, so that whoever starts the program can tell which end
    // point failed.
    EXPECT_NE(std::string(failure.what()).find("127.0.0.1:" + std::to_string(first.Port())), std::string::npos)
        << failure.what();
  }
}

TEST(HttpServerTest, ManyClientsOnSeveralThreadsAreAllAnswered) {
  TestServer server;
  server.Router().Map("POST", "/echo", Testing::Echo());
  server.Start();
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < 10; ++c) {
        RawClient client(server.Port());
        for (int r = 0; r < 10; ++r) {
          // The text differs for each request, so a response delivered to the wrong connection or
          // out of turn would not match.
          const std::string body = std::to_string(t) + ":" + std::to_string(c) + ":" + std::to_string(r);
          client.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
          const auto response = client.ReadResponse();
          if (response && response->body == body) ++answered;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads with 10 connections of 10 requests each make 800 answers over 80 connections.
  EXPECT_EQ(answered.load(), 800);
}

}  // namespace
}  // namespace VantorServer::Http

namespace VantorServer::Http {
namespace {

TEST(HttpServerIdsTest, RequestIdsFromManyThreadsAreUnique) {
  constexpr int kThreads = 8;
  constexpr int kIds = 5000;
  // Sized before the threads start. Each thread appends only to its own inner vector, so no lock
  // is needed and contention stays on the id counter.
  std::vector<std::vector<std::uint64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kIds; ++i) taken[t].push_back(HttpServer::NextRequestId());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  // A set drops duplicates, so a single repeated id would leave fewer than the 8 * 5000 = 40000
  // expected.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kIds));
  // Zero must not be handed out as an id.
  EXPECT_EQ(all.count(0), 0u);
}

}  // namespace
}  // namespace VantorServer::Http
