// The route table as clients see it over a real connection: method and literal path, paths
// without regard to letter case, 405 with "Allow", routes before static files, and failing
// handlers answered 500 or with the status they carry.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <ostream>

#include "http/HttpStatusException.h"
#include "http/StaticFileProvider.h"
#include "http/HttpTestSupport.h"
#include "support/Files.h"

namespace VantorServer::Http {
namespace {

namespace fs = std::filesystem;
using Testing::RawClient;
using Testing::TestServer;

// One request and the answer expected for it. `allow` is compared only when the status is 405; for
// other statuses the header must be absent.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string allow;  // expected "Allow" header of a 405
  std::string body;
};

// The cases share one server, started once for the suite, which is why root_ and server_ are
// static. The handlers keep no state, so the order of the cases does not matter.
class HttpRouterTest : public ::testing::TestWithParam<RouteCase> {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's directory.
    root_ = fs::temp_directory_path() / ("vantor-router-" + std::to_string(getpid()));
    fs::create_directories(root_);
    // A file whose path equals a route: the route wins.
    Testing::WriteFile(root_ / "login", "file named login");
    Testing::WriteFile(root_ / "file.txt", "a file");
    fs::create_directories(root_ / "sub");
    Testing::WriteFile(root_ / "sub" / "b.txt", "b file");

    server_ = new TestServer();
    HttpRouter& router = server_->Router();
    router.Map("POST", "/login", Testing::Answer("login"));
    router.Map("POST", "/register", Testing::Answer("register"));
    // One path under two methods. POST is mapped before GET, and the table expects "Allow" to list
    // them in that order: "POST, GET".
    router.Map("POST", "/auth/privacy", Testing::Answer("post privacy"));
    router.Map("GET", "/auth/privacy", Testing::Answer("get privacy"));
    router.Map("POST", "/fails", [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
      throw std::runtime_error("handler failed");
      // Never reached, but it makes the lambda a coroutine, so the exception comes out when the
      // handler is awaited and not when it is called.
      co_return HttpResponse{};
    });
    router.Map("POST", "/unsupported", [](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
      // This exception carries its own status, so the client should see 415 where the plain
      // runtime_error above gives 500.
      throw HttpStatusException(415, "Expected a supported form media type");
      co_return HttpResponse{};
    });
    router.UseStaticFiles(std::make_shared<StaticFileProvider>(root_));
    server_->Start();
  }
  static void TearDownTestSuite() {
    // The server goes first, so that it is no longer running when the files it serves are removed.
    delete server_;
    fs::remove_all(root_);
  }

  static inline fs::path root_;
  static inline TestServer* server_ = nullptr;
};

TEST_P(HttpRouterTest, AnswersAsTheTableSays) {
  const RouteCase& c = GetParam();
  // A new connection for each case, so one answer cannot affect how the next is read.
  RawClient client(server_->Port());
  client.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n");
  // An answer to HEAD has no body, whatever its Content-Length says, so the reader has to know the
  // method.
  const auto response = client.ReadResponse(c.method == "HEAD");
  ASSERT_TRUE(response) << c.method << " " << c.target;
  EXPECT_EQ(response->status, c.status);
  EXPECT_EQ(response->body, c.body);
  if (c.status == 405) {
    EXPECT_EQ(response->headers["Allow"], c.allow);
  } else {
    // "Allow" belongs to the 405 alone; a 404 that carried it would reveal that the path exists.
    EXPECT_EQ(response->headers.count("Allow"), 0u);
  }
}

// Rows worth knowing: "%69" is "i", so "/log%69n" is "/login". GET "/login" gives 405 although a
// file of that name exists, because the route wins. HEAD is not answered by a GET route, and POST
// to a plain file gives 404, not 405. The failing handlers answer with an empty body, without the
// exception's text.
INSTANTIATE_TEST_SUITE_P(
    Routes, HttpRouterTest,
    ::testing::Values(RouteCase{"POST", "/login", 200, "", "login"},
                      RouteCase{"POST", "/LOGIN", 200, "", "login"},
                      RouteCase{"POST", "/LoGiN", 200, "", "login"},
                      RouteCase{"POST", "/log%69n", 200, "", "login"},
                      RouteCase{"POST", "/login?x=1", 200, "", "login"},
                      RouteCase{"GET", "/login", 405, "POST", ""},
                      RouteCase{"PUT", "/auth/privacy", 405, "POST, GET", ""},
                      RouteCase{"HEAD", "/auth/privacy", 405, "POST, GET", ""},
                      RouteCase{"GET", "/auth/privacy", 200, "", "get privacy"},
                      RouteCase{"POST", "/auth/privacy", 200, "", "post privacy"},
                      RouteCase{"POST", "/Auth/Privacy", 200, "", "post privacy"},
                      RouteCase{"POST", "/login/extra", 404, "", ""},
                      // A route matches only the path of its own segments: an encoded slash
                      // joins two segments into one, which names no route and no file.
                      RouteCase{"POST", "/auth%2Fprivacy", 404, "", ""},
                      RouteCase{"GET", "/auth%2fprivacy", 404, "", ""},
                      RouteCase{"GET", "/auth/priv%61cy", 200, "", "get privacy"},
                      RouteCase{"GET", "/sub/b.txt", 200, "", "b file"},
                      RouteCase{"GET", "/sub%2Fb.txt", 404, "", ""},
                      RouteCase{"GET", "/sub%2fb.txt", 404, "", ""},
                      RouteCase{"POST", "/nothing", 404, "", ""},
                      RouteCase{"GET", "/nothing", 404, "", ""},
                      RouteCase{"GET", "/file.txt", 200, "", "a file"},
                      RouteCase{"POST", "/file.txt", 404, "", ""},
                      RouteCase{"POST", "/fails", 500, "", ""},
                      RouteCase{"POST", "/unsupported", 415, "", ""}));

// A way for a handler to fail, with the status it must lead to. `fail` throws, and `text` is
// looked for inside the development answer, so it need not be the whole body.
struct FailureCase {
  const char* name;
  std::function<void()> fail;
  int status;
  std::string text;  // the failure's text
};
// Found by GoogleTest through the argument's namespace; without it a failed case would be printed
// as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class HttpRouterFailureTest : public ::testing::TestWithParam<FailureCase> {};

// A failing handler is logged once at Error under the router's category, with the failure
// attached; only in development does the answer carry the failure's text.
TEST_P(HttpRouterFailureTest, IsLoggedOnceAndAnsweredWithItsStatus) {
  const FailureCase& c = GetParam();
  // The status and the log entry must be the same in both modes; only the headers and the body may
  // differ.
  for (const bool development : {false, true}) {
    SCOPED_TRACE(development);
    // A new logger and router for each mode, so the count of one entry below is not disturbed by
    // the other pass.
    auto logger = std::make_shared<Testing::RecordingLogger>();
    // No server is involved: the router is called directly, which lets the test see the log and
    // the response object itself.
    HttpRouter router(logger);
    router.SetDevelopment(development);
    router.Map("POST", "/fails", [&c](HttpRequest&) -> boost::asio::awaitable<HttpResponse> {
      c.fail();
      // As in the fixture above, this makes the lambda a coroutine, so the failure appears while
      // Dispatch is awaited.
      co_return HttpResponse{};
    });
    HttpRequest request;
    request.method = "POST";
    request.path = "/fails";
    const HttpResponse response = Testing::Await(router.Dispatch(request));
    EXPECT_EQ(response.status, c.status);
    if (development) {
      EXPECT_EQ(response.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_NE(response.body.find(c.text), std::string::npos) << response.body;
    } else {
      // Outside development the answer holds nothing but the status: not even a Content-Type is
      // set.
      EXPECT_TRUE(response.headers.Empty());
      EXPECT_EQ(response.body, "");
    }
    const auto entries = logger->Entries();
    // An ASSERT, because the lines below read entries[0], which does not exist when nothing was
    // logged.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LogLevel::Error);
    EXPECT_EQ(entries[0].message, "An unhandled exception has occurred while executing the request.");
    EXPECT_TRUE(entries[0].hasException);
  }
}

// `throw 7` is not derived from std::exception and so has no text of its own; it must still be
// caught, answered 500 and described as "Unknown exception". The names become part of the test
// names, which allow no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRouterFailureTest,
    ::testing::Values(FailureCase{"Failure", [] { throw std::runtime_error("handler failed"); }, 500, "handler failed"},
                      FailureCase{"StatusFailure", [] { throw HttpStatusException(415, "unsupported"); }, 415,
                                  "unsupported"},
                      FailureCase{"NoException", [] { throw 7; }, 500, "Unknown exception"}),
    [](const auto& instance) { return std::string(instance.param.name); });

// An entry without a star matches that host alone, whatever its letter case or port.
// "*.example.org" covers a.example.org but not example.org itself. "example.com.evil.com" makes
// sure that a name is not accepted for merely beginning with an allowed one.
TEST(HttpRouterHostsTest, AnotherHostThanTheAllowedOnesIsRefused) {
  TestServer server;
  server.Router().Map("GET", "/x", Testing::Answer("x"));
  server.Router().UseHostFilter(HostFilter("example.com;*.example.org"));
  server.Start();
  const std::pair<std::string, int> cases[] = {
      {"example.com", 200}, {"EXAMPLE.com:8080", 200}, {"a.example.org", 200},
      {"example.org", 400}, {"evil.com", 400},         {"example.com.evil.com", 400},
  };
  for (const auto& [host, status] : cases) {
    RawClient client(server.Port());
    client.Send("GET /x HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response) << host;
    EXPECT_EQ(response->status, status) << host;
    // A refused host gets an empty body, which also shows that the handler's "x" did not get
    // through.
    EXPECT_EQ(response->body, status == 200 ? "x" : "") << host;
  }
}

// A target in absolute form names the request's host, whatever the Host field says.
TEST(HttpRouterHostsTest, AnAbsoluteTargetsHostIsTheOneChecked) {
  TestServer server;
  server.Router().Map("POST", "/auth/privacy", Testing::Answer("privacy"));
  server.Router().UseHostFilter(HostFilter("example.com"));
  server.Start();
  struct Case {
    std::string target;
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"http://example.com/auth/privacy", "example.com", 200},
      {"http://example.com:8080/auth/privacy", "other.example.net", 200},
      {"HTTP://EXAMPLE.COM/auth/privacy", "other.example.net", 200},
      {"https://example.com/auth/privacy?x=1", "example.com", 200},
      {"http://other.example.net/auth/privacy", "example.com", 400},
      {"http://other.example.net:80/auth/privacy", "example.com", 400},
      {"https://other.example.net?x=1", "example.com", 400},
      {"http://example.com@other.example.net/auth/privacy", "example.com", 400},
      {"http:///auth/privacy", "example.com", 400},
      {"/auth/privacy", "example.com", 200},
      {"/auth/privacy", "other.example.net", 400},
  };
  for (const auto& c : cases) {
    RawClient client(server.Port());
    client.Send("POST " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nContent-Length: 0\r\n\r\n");
    const auto response = client.ReadResponse();
    ASSERT_TRUE(response) << c.target;
    // The message names both target and Host, since neither alone identifies a row.
    EXPECT_EQ(response->status, c.status) << c.target << " with Host " << c.host;
  }
}

// Empty entries are ignored, so ";;" is the same as an empty list and allows everything, and one
// "*" opens a list that also has names. An IPv6 host keeps its brackets in the comparison:
// "[::1]:5000" loses only ":5000" and then matches "[::1]", while "[::2]" does not.
TEST(HostFilterTest, EmptyOrStarAllowsEveryHost) {
  EXPECT_TRUE(HostFilter("").Allows("anything"));
  EXPECT_TRUE(HostFilter("*").Allows("anything"));
  EXPECT_TRUE(HostFilter(";;").Allows("anything"));
  EXPECT_TRUE(HostFilter("a.com;*").Allows("b.com"));
  EXPECT_TRUE(HostFilter("[::1]").Allows("[::1]:5000"));
  EXPECT_FALSE(HostFilter("[::1]").Allows("[::2]:5000"));
}

}  // namespace
}  // namespace VantorServer::Http
