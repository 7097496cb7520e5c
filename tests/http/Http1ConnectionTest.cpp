// HTTP/1.1 over a real loopback connection: keep-alive, pipelining, chunked bodies, the
// answer's own headers, malformed and smuggling requests, and the limits.
#include <gtest/gtest.h>

#include <ostream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/HttpTestSupport.h"

namespace VantorServer::Http {
namespace {

using Testing::RawClient;
using Testing::TestServer;
using namespace std::chrono_literals;
using namespace std::string_literals;

HttpLimits SmallLimits() {
  HttpLimits limits;
  limits.maxRequestHeadersTotalSize = 2048;
  limits.maxRequestBodySize = 100;
  return limits;
}

// One text that every answer of "/shared" sends, larger than the socket takes at once.
const std::shared_ptr<const std::string>& SharedText() {
  static const auto text = [] {
    auto made = std::make_shared<std::string>(1024 * 1024, 'S');
    made->back() = 'E';
    return std::shared_ptr<const std::string>(std::move(made));
  }();
  return text;
}

class Http1ConnectionTest : public ::testing::Test {
 protected:
  void StartWith(HttpLimits limits) {
    server_ = std::make_unique<TestServer>(limits);
    HttpRouter& router = server_->Router();
    router.Map("GET", "/hello", Testing::Answer("hello"));
    router.Map("POST", "/echo", Testing::Echo());
    router.Map("GET", "/utf8", [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
      HttpResponse response;
      response.headers.Add("X-Name", "Grüße 한글");
      response.headers.Add("X-Split", "a\r\nInjected: yes");
      response.body = "ok";
      co_return response;
    });
    router.Map("GET", "/fields", [](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
      HttpResponse response;
      response.body = std::to_string(request.headers.Fields().size()) + "|" +
                      std::string(request.headers.Get("X-F1").value_or("none")) + "|" +
                      std::string(request.headers.Get("X-F59").value_or("none"));
      co_return response;
    });
    router.Map("GET", "/large", [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
      HttpResponse response;
      response.body = std::string(2 * 1024 * 1024, 'L');
      response.body.back() = 'E';
      co_return response;
    });
    router.Map("GET", "/shared", [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
      HttpResponse response;
      response.sharedBody = SharedText();
      co_return response;
    });
    router.Map("HEAD", "/shared", [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
      HttpResponse response;
      response.sharedBody = SharedText();
      co_return response;
    });
    router.Map("GET", "/request", [](HttpRequest& request) -> boost::asio::awaitable<HttpResponse> {
      HttpResponse response;
      response.body = request.method + "|" + request.path + "|" + request.query + "|" + request.host;
      co_return response;
    });
    server_->Start();
  }
  void SetUp() override { StartWith(SmallLimits()); }

  std::unique_ptr<TestServer> server_;
};

TEST_F(Http1ConnectionTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  RawClient client(server_->Port());
  client.Send(
      "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
      "GET /request?q=1 HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto first = client.ReadResponse();
  const auto second = client.ReadResponse();
  const auto third = client.ReadResponse();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, "hello");
  EXPECT_EQ(second->body, "abc");
  EXPECT_EQ(third->body, "GET|/request|q=1|h");
  EXPECT_TRUE(third->keepAlive);
  // Still open for another one.
  client.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto fourth = client.ReadResponse();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->body, "hello");
}

// The connection keeps the room of one request's fields for the next: many fields (beyond the
// connection's own block), then few, each request sees exactly its own.
TEST_F(Http1ConnectionTest, EachRequestOnAConnectionSeesOnlyItsOwnFields) {
  std::string many = "GET /fields HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 60; ++i) many += "X-F" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
  many += "\r\n";
  RawClient client(server_->Port());
  client.Send(many + "GET /fields HTTP/1.1\r\nHost: h\r\nX-F1: again\r\n\r\n");
  const auto first = client.ReadResponse();
  const auto second = client.ReadResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "61|1|59");
  EXPECT_EQ(second->body, "2|again|none");
  client.Send(many);
  const auto third = client.ReadResponse();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "61|1|59");
}

// An answer far larger than the socket takes at once (its send buffer starts at 16 kB), to a
// client that reads late: the rest follows, whole and in order, and the connection serves
// the next request after it.
TEST_F(Http1ConnectionTest, AnswerLargerThanTheSocketBufferArrivesWhole) {
  RawClient client(server_->Port());
  client.Send("GET /large HTTP/1.1\r\nHost: h\r\n\r\nGET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  const auto large = client.ReadResponse(false, 10s);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 200);
  ASSERT_EQ(large->body.size(), 2u * 1024 * 1024);
  EXPECT_EQ(large->body.find_first_not_of('L'), large->body.size() - 1);
  const auto next = client.ReadResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello");
}

// A shared text goes out whole to two connections read late at the same time, with its length
// (also to HEAD, without the body), and is left as it was.
TEST_F(Http1ConnectionTest, SharedBodyArrivesWholeOnEveryConnection) {
  RawClient first(server_->Port());
  RawClient second(server_->Port());
  const std::string requests = "GET /shared HTTP/1.1\r\nHost: h\r\n\r\nHEAD /shared HTTP/1.1\r\nHost: h\r\n\r\n";
  first.Send(requests);
  second.Send(requests);
  std::this_thread::sleep_for(200ms);
  for (RawClient* client : {&first, &second}) {
    const auto get = client->ReadResponse(false, 10s);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->headers["Content-Length"], std::to_string(SharedText()->size()));
    EXPECT_TRUE(get->body == *SharedText());
    const auto head = client->ReadResponse(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->headers["Content-Length"], std::to_string(SharedText()->size()));
    EXPECT_EQ(head->body, "");
  }
  EXPECT_EQ(SharedText()->find_first_not_of('S'), SharedText()->size() - 1);
}

TEST_F(Http1ConnectionTest, ChunkedBodyIsJoined) {
  RawClient client(server_->Port());
  client.Send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  client.Send("3;ext=1\r\nabc\r\n");
  client.Send("A\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n");
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "abc0123456789");
}

TEST_F(Http1ConnectionTest, AnswerHasNoServerHeaderAndSendsUtf8HeaderValues) {
  RawClient client(server_->Port());
  client.Send("GET /utf8 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const auto raw = client.ReadUntilClosed();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *raw;
  EXPECT_NE(raw->find("\r\nX-Name: Grüße 한글\r\n"), std::string::npos) << *raw;
  EXPECT_EQ(raw->find("Server:"), std::string::npos) << *raw;
  EXPECT_EQ(raw->find("Injected"), std::string::npos) << *raw;
  EXPECT_NE(raw->find("\r\nDate: "), std::string::npos) << *raw;
  EXPECT_NE(raw->find("\r\nConnection: close\r\n"), std::string::npos) << *raw;
}

TEST_F(Http1ConnectionTest, Http10ClosesUnlessAskedToKeepAlive) {
  {
    RawClient client(server_->Port());
    client.Send("GET /hello HTTP/1.0\r\n\r\n");
    const auto raw = client.ReadUntilClosed();
    ASSERT_TRUE(raw);
    EXPECT_NE(raw->find("\r\n\r\nhello"), std::string::npos) << *raw;
  }
  RawClient client(server_->Port());
  client.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->headers["Connection"], "keep-alive");
  client.Send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(client.ReadResponse());
}

// A client that asked for the close sends nothing after its request: the server's side of the
// connection ends with the answer, also while the client keeps its own side open.
TEST_F(Http1ConnectionTest, ConnectionTheClientAskedToCloseEndsWithTheAnswer) {
  for (const std::string& request :
       {"GET /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"s, "GET /hello HTTP/1.0\r\n\r\n"s}) {
    SCOPED_TRACE(request);
    RawClient client(server_->Port());
    client.Send(request);
    const auto raw = client.ReadUntilClosed();
    ASSERT_TRUE(raw);
    EXPECT_NE(raw->find("\r\n\r\nhello"), std::string::npos) << *raw;
    // Well before the second that a close waits for the client's unread bytes.
    EXPECT_TRUE(Testing::WaitFor([&] { return server_->Server().ConnectionCount() == 0; }, 500ms));
  }
}

TEST_F(Http1ConnectionTest, HeadGetsTheLengthWithoutTheBody) {
  server_->Router().Map("HEAD", "/hello", Testing::Answer("hello"));
  RawClient client(server_->Port());
  client.Send("HEAD /hello HTTP/1.1\r\nHost: h\r\n\r\nGET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto head = client.ReadResponse(true);
  const auto get = client.ReadResponse();
  ASSERT_TRUE(head && get);
  EXPECT_EQ(head->headers["Content-Length"], "5");
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(get->body, "hello");
}

TEST_F(Http1ConnectionTest, ExpectContinueIsAnsweredBeforeTheBody) {
  RawClient client(server_->Port());
  client.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  const auto interim = client.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  client.Send("data");
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "data");
}

// Routing needs only the head: a refusal, or a route that reads nothing, is answered at once,
// before a body that never comes and whatever size it declares (the limit here is 100 bytes),
// and without a 100 Continue; the route that reads the body meets the limit itself. A body
// left unread that is too large to read away ends the connection with the answer.
struct HeadAnswerCase {
  std::string name;
  std::string head;  // without the empty line; the body is never sent
  int status;
  bool keepAlive;
};
void PrintTo(const HeadAnswerCase& c, std::ostream* os) { *os << c.name; }

class Http1HeadAnswerTest : public Http1ConnectionTest, public ::testing::WithParamInterface<HeadAnswerCase> {};

TEST_P(Http1HeadAnswerTest, IsAnsweredWithoutWaitingForTheBody) {
  const HeadAnswerCase& c = GetParam();
  RawClient client(server_->Port());
  client.Send(c.head + "\r\n");
  // Far below the body's time limit (5 s): an answer that waited for the body would not come.
  const auto response = client.ReadResponse(false, 2s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, c.status);
  EXPECT_EQ(response->keepAlive, c.keepAlive);
  if (!c.keepAlive) {
    EXPECT_TRUE(client.ReadUntilClosed(3s));
  }
}

const std::string kHugeBody = "Content-Length: 1000000000\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Http1HeadAnswerTest,
    ::testing::Values(
        HeadAnswerCase{"OtherMethod", "GET /echo HTTP/1.1\r\nHost: h\r\n" + kHugeBody, 405, false},
        HeadAnswerCase{"UnknownPath", "POST /nowhere HTTP/1.1\r\nHost: h\r\n" + kHugeBody, 404, false},
        HeadAnswerCase{"RouteReadingNothing", "GET /hello HTTP/1.1\r\nHost: h\r\n" + kHugeBody, 200, false},
        HeadAnswerCase{"RouteReadingTheBody", "POST /echo HTTP/1.1\r\nHost: h\r\n" + kHugeBody, 413, false},
        HeadAnswerCase{"ChunkedToAnUnknownPath",
                       "POST /nowhere HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n", 404, true},
        HeadAnswerCase{"SmallBodyToAnUnknownPath", "POST /nowhere HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n",
                       404, true},
        // The client waits for a 100 that never comes: the body will not follow.
        HeadAnswerCase{"ExpectingContinue",
                       "POST /nowhere HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\nExpect: 100-continue\r\n", 404,
                       false},
        HeadAnswerCase{"ExpectingContinueWithHugeBody",
                       "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n" + kHugeBody, 413, false}),
    [](const auto& instance) { return instance.param.name; });

// A small body that its route did not read is read away, and the next request is served.
TEST_F(Http1ConnectionTest, AnUnreadSmallBodyIsReadAwayForTheNextRequest) {
  RawClient client(server_->Port());
  client.Send(
      "GET /hello HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde"
      "GET /hello HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz");
  for (const char* expected : {"hello", "hello", "xyz"}) {
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, expected);
    EXPECT_TRUE(response->keepAlive);
  }
}

struct BadRequestCase {
  std::string name;
  std::string bytes;
  int status;
};
// A failing case is named by its name, not by its bytes.
void PrintTo(const BadRequestCase& c, std::ostream* os) { *os << c.name; }

class Http1BadRequestTest : public Http1ConnectionTest, public ::testing::WithParamInterface<BadRequestCase> {};

// Each is answered with its status and the connection is closed: nothing after it is read
// as a request.
TEST_P(Http1BadRequestTest, IsRefusedAndTheConnectionClosed) {
  const BadRequestCase& c = GetParam();
  RawClient client(server_->Port());
  client.Send(c.bytes + "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto raw = client.ReadUntilClosed();
  ASSERT_TRUE(raw) << c.name << ": connection left open";
  EXPECT_EQ(raw->rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << c.name << ": " << *raw;
  EXPECT_EQ(raw->find("hello"), std::string::npos) << c.name << ": " << *raw;
  EXPECT_NE(raw->find("Connection: close"), std::string::npos) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, Http1BadRequestTest,
    ::testing::Values(
        BadRequestCase{"ContentLengthAndChunked",
                       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        BadRequestCase{"ChunkedAndContentLength",
                       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
        BadRequestCase{"TwoEqualContentLengths",
                       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400},
        BadRequestCase{"TwoDifferentContentLengths",
                       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy", 400},
        BadRequestCase{"ContentLengthList", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1, 1\r\n\r\nx", 400},
        BadRequestCase{"NegativeContentLength", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
        BadRequestCase{"TransferEncodingNotChunked",
                       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        BadRequestCase{"ChunkedNotLast",
                       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        BadRequestCase{"LookalikeChunked",
                       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
        BadRequestCase{"TwoTransferEncodings",
                       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        BadRequestCase{"Http10Chunked", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        BadRequestCase{"BadChunkSize", "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        BadRequestCase{"ChunkSizeOverflow",
                       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffffffff\r\n", 400},
        BadRequestCase{"ChunkWithoutLineEnd",
                       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n", 400},
        BadRequestCase{"MissingHost", "GET /hello HTTP/1.1\r\n\r\n", 400},
        BadRequestCase{"TwoHosts", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        BadRequestCase{"GarbageRequestLine", "GARBAGE\r\n\r\n", 400},
        BadRequestCase{"BareLineFeeds", "GET /hello HTTP/1.1\nHost: h\n\n", 400},
        BadRequestCase{"SpaceBeforeColon", "GET /hello HTTP/1.1\r\nHost : h\r\n\r\n", 400},
        BadRequestCase{"NulInHeaderValue", "GET /hello HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n"s, 400},
        BadRequestCase{"RelativeTarget", "GET hello HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        BadRequestCase{"AuthorityTarget", "CONNECT h:443 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        BadRequestCase{"UnknownVersion", "GET /hello HTTP/3.0\r\nHost: h\r\n\r\n", 400},
        BadRequestCase{"HeaderTooLarge", "GET /hello HTTP/1.1\r\nHost: h\r\nX: " + std::string(4000, 'a') + "\r\n\r\n", 431},
        BadRequestCase{"BodyTooLargeByLength", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n", 413},
        // A chunk line or a trailer section that never ends within the read buffer: no
        // more bytes can be taken, so the request can never complete.
        BadRequestCase{"ChunkExtensionBeyondTheBuffer",
                       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" +
                           std::string(24 * 1024, 'e'),
                       400},
        BadRequestCase{"TrailerBeyondTheBuffer",
                       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " +
                           std::string(24 * 1024, 't'),
                       400},
        BadRequestCase{"BodyTooLargeChunked",
                       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("65\r\n") +
                           std::string(101, 'x') + "\r\n0\r\n\r\n",
                       413}),
    [](const auto& instance) { return instance.param.name; });

// A header that arrives in parts is measured whole, not only the part that is still unparsed:
// each part alone is within the limit of 2048 bytes, both together are not. The second part
// goes out after a pause so that the server has taken the first one on its own by then.
TEST_F(Http1ConnectionTest, HeaderArrivingInPartsIsMeasuredWhole) {
  std::string fields;
  for (int i = 0; fields.size() < 1500; ++i) fields += "X-F" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    int status;
  };
  const Case cases[] = {
      {"within the limit", "GET /hello HTTP/1.1\r\nHost: h\r\n" + fields, "\r\n", 200},
      {"beyond it", "GET /hello HTTP/1.1\r\nHost: h\r\n" + fields, fields + "\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->Port());
    client.Send(c.first);
    std::this_thread::sleep_for(100ms);
    client.Send(c.second);
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
  }
}

TEST_F(Http1ConnectionTest, AbsoluteFormTargetIsServed) {
  RawClient client(server_->Port());
  client.Send("GET http://h/request?x HTTP/1.1\r\nHost: h\r\n\r\n");
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "GET|/request|x|h");
}

TEST_F(Http1ConnectionTest, BodyAtTheLimitIsAccepted) {
  RawClient client(server_->Port());
  client.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'));
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, std::string(100, 'b'));
}

class Http1TimeoutTest : public Http1ConnectionTest {
 protected:
  void SetUp() override {
    HttpLimits limits = SmallLimits();
    limits.maxRequestBodySize = 1'000'000;
    limits.requestHeadersTimeout = 400ms;
    limits.keepAliveTimeout = 400ms;
    limits.minDataRate = 1000;
    limits.minDataRateGracePeriod = 300ms;
    StartWith(limits);
  }
};

TEST_F(Http1TimeoutTest, SlowHeadersAreAnswered408AndClosed) {
  RawClient client(server_->Port());
  const auto start = std::chrono::steady_clock::now();
  client.Send("GET /hello HTTP/1.1\r\nHo");
  const auto raw = client.ReadUntilClosed(5s);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->rfind("HTTP/1.1 408 ", 0), 0u) << *raw;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(Http1TimeoutTest, HeadersTrickledByteByByteStillTimeOut) {
  RawClient client(server_->Port());
  const auto start = std::chrono::steady_clock::now();
  const std::string request = "GET /hello HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(200, 'a');
  for (char c : request) {
    if (!client.Send(std::string(1, c))) break;
    std::this_thread::sleep_for(10ms);
    if (std::chrono::steady_clock::now() - start > 1500ms) break;
  }
  const auto raw = client.ReadUntilClosed(5s);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->rfind("HTTP/1.1 408 ", 0), 0u) << *raw;
}

// The first bytes are read before the connection knows its protocol (they could begin the
// HTTP/2 preface): the header's time counts from the first of them, not from when the
// protocol became clear. Here the time is up before the header is complete.
TEST_F(Http1ConnectionTest, HeaderTimeCountsFromTheFirstByte) {
  HttpLimits limits = SmallLimits();
  limits.requestHeadersTimeout = 1s;
  StartWith(limits);
  RawClient client(server_->Port());
  client.Send("P");  // the preface's first byte
  std::this_thread::sleep_for(700ms);
  client.Send("OST /echo HTTP/1.1\r\n");  // no longer the preface
  std::this_thread::sleep_for(600ms);
  client.Send("Host: h\r\nContent-Length: 2\r\n\r\nok");
  const auto raw = client.ReadUntilClosed(5s);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->rfind("HTTP/1.1 408 ", 0), 0u) << *raw;
}

TEST_F(Http1TimeoutTest, IdleKeepAliveConnectionIsClosedWithoutAnswer) {
  RawClient client(server_->Port());
  client.Send("GET /hello HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(client.ReadResponse());
  const auto rest = client.ReadUntilClosed(3s);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
}

TEST_F(Http1TimeoutTest, SilentNewConnectionIsClosedWithoutAnswer) {
  RawClient client(server_->Port());
  const auto rest = client.ReadUntilClosed(3s);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
}

TEST_F(Http1TimeoutTest, BodyBelowTheMinimumRateIsRefused) {
  RawClient client(server_->Port());
  client.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n0123456789");
  const auto raw = client.ReadUntilClosed(5s);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->rfind("HTTP/1.1 408 ", 0), 0u) << *raw;
}

TEST_F(Http1TimeoutTest, BodyAtAGoodRateIsAccepted) {
  RawClient client(server_->Port());
  client.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3000\r\n\r\n");
  // 3000 bytes over about 600 ms: 5000 bytes a second, above the minimum of 1000.
  for (int i = 0; i < 6; ++i) {
    client.Send(std::string(500, 'x'));
    std::this_thread::sleep_for(100ms);
  }
  const auto response = client.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body.size(), 3000u);
}

}  // namespace
}  // namespace VantorServer::Http
