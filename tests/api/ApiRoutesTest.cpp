// The route table and the answers of its routes, byte for byte, as the router will call
// them: the fixed answers of the client start-up routes with their console lines, the
// answers to a null, empty or unreadable body, the form routes' refusals (no service
// called), and the three player values from "config.json".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <ostream>
#include <thread>
#include <tuple>

#include "api/ApiRoutes.h"
#include "api/ApiTestSupport.h"
#include "data/UserService.h"
#include "http/Http2TestClient.h"
#include "http/HttpTestSupport.h"
#include "host/ServiceProvider.h"
#include "host/TextHelpers.h"
#include "host/logging/LoggerFactory.h"
#include "support/FixedConfiguration.h"

namespace VantorServer::Api {
namespace {

using Http::HttpResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// The text with every line break as CR LF.
std::string Crlf(std::string_view text) {
  // Every line feed grows by one byte, so "a\nb" (3 bytes) becomes "a\r\nb" (4). A carriage return
  // already in the text is copied as it stands, so the input must use bare line feeds: CR LF would
  // come out as CR CR LF.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

const std::string kVersionCheckAnswer = Crlf(R"({
  "Data": {
    "VantorServerURL": "127.0.0.1:31000",
    "VantorServerList": "{\u0022ASIA1\u0022:\u0022127.0.0.1:31000\u0022,\u0022ASIA3\u0022:\u0022127.0.0.1:31000\u0022,\u0022NA1\u0022:\u0022127.0.0.1:31000\u0022}",
    "PaymentServerURL": "https://payment.example.com/payment/",
    "EventServerURL": "https://event.example.com/event/",
    "AuthServerURL": "http://127.0.0.1:7000/auth/",
    "MaintenanceURL": "https://event.example.com/maintenance/notice/12?ts=1718665351",
    "ServiceURL": "https://www.example.com/policy/terms",
    "PrivacyURL": "https://www.example.com/policy/privacy",
    "OperationURL": "https://www.example.com/policy/operation",
    "SubscriptionURL": "https://www.example.com/policy/subscription",
    "CommunityURL": "https://community.example.com/social/ingame_login",
    "CustomerURL": "https://support.example.com/social/ingame_login/customer",
    "CSURL": "https://support.example.com/",
    "ReportTyposURL": "https://support.example.com/social/ingame_login/reporttypos",
    "GameguideURL": "https://community.example.com/social/ingame_login/gameguide",
    "HelpURL": "http://127.0.0.1/version/gameguide",
    "CouponURL": "http://127.0.0.1/coupon/check",
    "OneStoreLogOutURL": "http://127.0.0.1/onestore/logout",
    "PolicyURL": "https://www.example.com/policy/",
    "CaliforniaPrivacyPolicyURL": "https://www.example.com/policy/california",
    "HotAndNewURL": "https://event.example.com/hotandnew/list",
    "VantorBannerURL": "https://event.example.com/banner/vantor/list/1",
    "ProfileURL": "http://127.0.0.1/image/upload/profile",
    "ImgUploadURL": "https://images.example.com/live_global/imageupload",
    "IOSConsumeURL": "https://payment.example.com/payment/iosConsume",
    "HumanAuthURL": "https://identity.example.net/auth",
    "StoreURL": "",
    "OrvelWebAuthURL": "https://wallet-auth.example.org",
    "OrvelOAuthURL": "https://wallet-oauth.example.org",
    "OrvelRedirectURL": "https://wallet-oauth.example.org",
    "SteamAuthURL": "http://10.0.0.1:8080",
    "AdUnitAndroid": "pub-0000000000000000/0000000001",
    "AdUnitiOS": "pub-0000000000000000/0000000002",
    "isGuestLoginAllowed": true,
    "IsGameJoin": true,
    "IsMantenance": false,
    "UpdateStatus": 0,
    "IsWhiteList": false,
    "MaintenanceList": "{\u0022ASIA1\u0022:false,\u0022NA1\u0022:false,\u0022EU1\u0022:false,\u0022SA1\u0022:false,\u0022INDIA1\u0022:false,\u0022MENA1\u0022:false,\u0022ASIA2\u0022:false,\u0022ASIA3\u0022:false,\u0022ASIA4\u0022:false,\u0022ASIA5\u0022:false,\u0022ASIA6\u0022:false,\u0022ASIA7\u0022:false,\u0022NA2\u0022:false,\u0022NA3\u0022:false,\u0022EU2\u0022:false,\u0022SA2\u0022:false,\u0022SA3\u0022:false}",
    "IsGameJoinList": "{\u0022ASIA1\u0022:true,\u0022NA1\u0022:true,\u0022EU1\u0022:true,\u0022SA1\u0022:true,\u0022INDIA1\u0022:true,\u0022MENA1\u0022:true,\u0022ASIA2\u0022:true,\u0022ASIA3\u0022:true,\u0022ASIA4\u0022:true,\u0022ASIA5\u0022:true,\u0022ASIA6\u0022:true,\u0022ASIA7\u0022:true,\u0022NA2\u0022:true,\u0022NA3\u0022:true,\u0022EU2\u0022:true,\u0022SA2\u0022:true,\u0022SA3\u0022:true}"
  },
  "Code": "200",
  "Msg": "success"
})");

// Expected from both the POST and the GET of "/auth/privacy". "Code" comes before "Data" here, the
// reverse of the version check.
const std::string kPrivacyAnswer = Crlf(R"({
  "Code": "200",
  "Data": {
    "Birth": "2000-01-01",
    "ZipCode": "",
    "Age": 24
  }
})");

// After Crlf this is 21 bytes: the two braces, two line breaks of two bytes and the 15 bytes of
// the indented member.
const std::string kCodeOk = Crlf(R"({
  "Code": "200"
})");

// Calls the handlers directly, with no router or socket between, and records what they leave
// behind: log entries, console lines and the number of services made. Members are destroyed in
// reverse order, so routes_ goes before console_ and services_, and logs_, to which the recording
// provider holds a reference, goes last.
class ApiRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { Build({}); }

  // May be called again within a test to change the settings. It replaces the container and the
  // table, but logs_, console_ and servicesMade_ carry over, so a test that counts entries after a
  // second Build clears logs_ itself.
  void Build(std::vector<std::pair<std::string, std::string>> config, std::string environment = "Production") {
    services_ = std::make_unique<ServiceProvider>();
    services_->AddInstance<IConfigurationRoot>(
        std::make_shared<VantorServer::Testing::FixedConfiguration>(std::move(config)));
    auto factory = std::make_shared<LoggerFactory>();
    // The form binding logs at Debug; a higher minimum would drop those entries before the
    // provider saw them.
    factory->SetMinimumLevel(LogLevel::Trace);
    services_->AddInstance<LoggerFactory>(factory);
    // The container already holds this same factory through the shared pointer, so a provider
    // added now also serves the loggers that the routes obtain. It must be in place before
    // ApiRoutes::Build runs.
    factory->AddProvider(std::make_shared<RecordingProvider>(logs_));
    // A service that no refused request may call: its repositories do not exist.
    services_->AddTransient<UserService>([this](ServiceProvider&) {
      // Counts the makings, not the calls: a handler that takes the service and then refuses the
      // request still adds one.
      ++servicesMade_;
      return std::make_shared<UserService>(nullptr, nullptr, nullptr);
    });
    ApiRouteOptions options;
    options.environmentName = std::move(environment);
    // Console output goes to console_, so the tests can compare it line by line.
    options.console = console_.Console();
    routes_ = ApiRoutes::Build(*services_, options);
  }

  // Looks the route up by exact method and path. The query is passed apart from the path, because
  // a path with "?" in it would match no entry. There is no 404 or 405 at this level: an unknown
  // route is an error of the test itself.
  HttpResponse Call(const std::string& method, const std::string& path, std::string body = {}, Headers headers = {},
                    std::string query = {}) {
    auto request = Testing::Request(method, path, std::move(body), std::move(headers));
    request.query = std::move(query);
    for (auto& route : routes_) {
      if (route.method == method && route.path == path) return Testing::Await(route.handler(request));
    }
    ADD_FAILURE() << "no route " << method << " " << path;
    // ADD_FAILURE does not end the test, so the caller goes on with a default response.
    return {};
  }

  // Entries of every category, rendered.
  struct Recorded {
    std::string category;
    LogLevel level;
    int eventId;
    // A copy of the entry's text, so that the record stays readable after Log has returned.
    std::string message;
    bool hasException;
  };
  // Makes a logger per category, all of them appending to the one vector. The entries therefore
  // stand in the order of logging across categories, which lets a test check logs_[0] and logs_[1]
  // directly.
  class RecordingProvider : public ILoggerProvider {
   public:
    explicit RecordingProvider(std::vector<Recorded>& entries) : entries_(entries) {}
    std::shared_ptr<IProviderLogger> CreateLogger(std::string_view category) override {
      // Holds a pointer rather than a reference so that make_shared can create it empty and
      // CreateLogger can fill it in afterwards.
      struct Logger : IProviderLogger {
        std::vector<Recorded>* entries;
        std::string category;
        void Log(const LogEntry& entry) override {
          // `category` is the logger's own member: a local struct cannot use the parameter of the
          // function around it.
          entries->push_back({category, entry.Level, entry.EventId, std::string(entry.Message), entry.Exception != nullptr});
        }
      };
      auto logger = std::make_shared<Logger>();
      logger->entries = &entries_;
      // The view belongs to the caller and may end with the call, while the logger lives on, so
      // the name is copied.
      logger->category = std::string(category);
      return logger;
    }

   private:
    std::vector<Recorded>& entries_;
  };

  std::vector<Recorded> logs_;
  std::unique_ptr<ServiceProvider> services_;
  Testing::CapturingConsole console_;
  std::vector<ApiRoute> routes_;
  // Atomic because the connection tests run the handlers behind a real server, while the test's
  // thread reads the count.
  std::atomic<int> servicesMade_{0};
};

// The order is part of the contract for the tests below, which pick routes by position: index 2 is
// "/version/check" and index 8 is "/auth/agreeTerms". A route inserted before them means changing
// those indexes too.
TEST_F(ApiRoutesTest, ThirteenRoutesInTheirOrder) {
  std::vector<std::string> table;
  for (const auto& route : routes_) table.push_back(route.method + " " + route.path);
  EXPECT_EQ(table, (std::vector<std::string>{
                       "POST /login", "POST /register", "POST /version/check", "POST /ip/region",
                       "POST /auth/guestRestore", "POST /auth/checkAuthVerify", "POST /auth/language",
                       "POST /auth/push", "POST /auth/agreeTerms", "POST /auth/privacy/country", "POST /auth/privacy",
                       "GET /auth/privacy", "POST /auth/loginCheck"}));
}

// One request and everything it may leave behind. `answer` is compared as it stands, so a text of
// several lines has to go through Crlf first.
struct FixedCase {
  // Also becomes the last part of the test's name, so it must be unique within the suite and made
  // of letters, digits and underscores.
  const char* name;
  std::string method;
  std::string path;
  std::string body;
  std::string query;
  std::string answer;
  // True expects "Content-Type: application/json" and no other header; false expects no header at
  // all.
  bool jsonContentType;
  // One element for each captured console entry. An element can end in a line feed of its own, as
  // those of the privacy routes do.
  std::vector<std::string> console;
};
// A failing case is named by its name, not by its bytes.
void PrintTo(const FixedCase& c, std::ostream* os) { *os << c.name; }

class FixedAnswerTest : public ApiRoutesTest, public ::testing::WithParamInterface<FixedCase> {};

TEST_P(FixedAnswerTest, AnswersTheFixedTextAndPrintsItsLines) {
  const auto& c = GetParam();
  // The type is "text/plain" on purpose, although most bodies are JSON: these routes must answer
  // whatever type the request declares.
  const auto response = Call(c.method, c.path, c.body, {{"Content-Type", "text/plain"}}, c.query);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Body(), c.answer);
  if (c.jsonContentType) {
    // Compares the whole list of fields, so an additional header fails the case just as a wrong
    // value does.
    EXPECT_EQ(response.headers.Fields(), (std::vector<Http::HttpHeaders::Field>{{"Content-Type", "application/json"}}));
  } else {
    EXPECT_TRUE(response.headers.Empty());
  }
  // The whole list again: a line too many or in another order fails. GetPrivacy, for example,
  // expects its two lines in this sequence.
  EXPECT_EQ(console_.Lines(), c.console);
  EXPECT_EQ(servicesMade_, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixedAnswerTest,
    ::testing::Values(
        FixedCase{"VersionCheck", "POST", "/version/check", R"({"StoreType":3,"Version":"1.2.3"})", "",
                  kVersionCheckAnswer, true, {"versionCheck: Version: 1.2.3 StoreType :3"}},
        FixedCase{"VersionCheckEmptyModel", "POST", "/version/check", "{}", "", kVersionCheckAnswer, true,
                  {"versionCheck: Version:  StoreType :0"}},
        FixedCase{"IpRegion", "POST", "/ip/region", R"({"IpAddress":"1.2.3.4"})", "",
                  Crlf("{\n  \"Code\": \"200\",\n  \"RegionCode\": \"ASIA1\"\n}"), false, {"IP REGION: 1.2.3.4"}},
        FixedCase{"CheckAuthVerify", "POST", "/auth/checkAuthVerify",
                  R"({"UserAgent":"ua","Channel":"ch","DeviceID":"d<1>","AccessToken":"SECRET-T","AccessSecret":"SECRET-S","FCMToken":"f"})",
                  "",
                  Crlf(R"({
  "Code": "200",
  "PlayerKey": "vandulimp",
  "CSKey": "Tq8wPLx2Rv6kHs3Yb9uGe4Nc7Wz1Jf5A",
  "TokenID": "vandulimp",
  "DeviceID": "d\u003C1\u003E",
  "LinkID": "vandulimp",
  "IsPushAgree": false,
  "IsNightPushAgree": false,
  "LanguageCode": "en",
  "AgreeTermsDT": "2023-05-29 17:37:28.83"
})"),
                  false, {"checkAuthVerify: UserAgent ua ch DeviceID d<1> FCMToken f"}},
        FixedCase{"CheckAuthVerifyWithoutDevice", "POST", "/auth/checkAuthVerify", "{}", "",
                  Crlf(R"({
  "Code": "200",
  "PlayerKey": "vandulimp",
  "CSKey": "Tq8wPLx2Rv6kHs3Yb9uGe4Nc7Wz1Jf5A",
  "TokenID": "vandulimp",
  "DeviceID": null,
  "LinkID": "vandulimp",
  "IsPushAgree": false,
  "IsNightPushAgree": false,
  "LanguageCode": "en",
  "AgreeTermsDT": "2023-05-29 17:37:28.83"
})"),
                  false, {"checkAuthVerify: UserAgent   DeviceID  FCMToken "}},
        FixedCase{"Language", "POST", "/auth/language", R"({"PlayerKey":"p","LanguageCode":"ko"})", "", kCodeOk,
                  false, {"Auth language PlayerKey: p LanguageCode ko"}},
        FixedCase{"PushTrue", "POST", "/auth/push", R"({"PlayerKey":"p","IsPushAgree":true,"IsNightPushAgree":true})",
                  "", kCodeOk, false, {"push: p IsPushAgree True IsNightPushAgree True"}},
        FixedCase{"PushDefaults", "POST", "/auth/push", "{}", "", kCodeOk, false,
                  {"push:  IsPushAgree False IsNightPushAgree False"}},
        FixedCase{"AgreeTerms", "POST", "/auth/agreeTerms", R"({"PlayerKey":"p","TermsType":-7})", "", kCodeOk,
                  false, {"AgreeTerms: p TermsType: -7"}},
        FixedCase{"PrivacyCountry", "POST", "/auth/privacy/country", "not even JSON", "",
                  Crlf("{\n  \"Code\": \"20141\",\n  \"Data\": {\n    \"Code\": \"80803\"\n  }\n}"), false,
                  {"privacy country Code = 80803"}},
        FixedCase{"PostPrivacy", "POST", "/auth/privacy", "", "", kPrivacyAnswer, false,
                  {"POST privacy: code 200 age 24 Birth2000-01-01\n"}},
        FixedCase{"GetPrivacy", "GET", "/auth/privacy", "", "PLAYERKEY=k%21", kPrivacyAnswer, false,
                  {"GET privacy: code 200 age 24 Birth2000-01-01\n", "get privacy vem do LoginCheck: k!"}},
        FixedCase{"GetPrivacyWithoutKey", "GET", "/auth/privacy", "", "", kPrivacyAnswer, false,
                  {"GET privacy: code 200 age 24 Birth2000-01-01\n", "get privacy vem do LoginCheck: "}},
        FixedCase{"LoginCheck", "POST", "/auth/loginCheck",
                  R"({"DeviceID":"dev","Channel":"chan","TokenID":"SECRET-TOKEN"})", "",
                  Crlf(R"({
  "Code": "200",
  "PlayerKey": "vandulimp",
  "CSKey": "Tq8wPLx2Rv6kHs3Yb9uGe4Nc7Wz1Jf5A",
  "TokenID": "SECRET-TOKEN",
  "DeviceID": "tpze-wrxa-7hno-cdsj-8LQKvRhE",
  "LinkID": "vandulimp",
  "IsPushAgree": false,
  "LanguageCode": "en",
  "IsNightPushAgree": false,
  "AgreeTermsDT": "2023-05-29 17:37:28.83"
})"),
                  false, {"LoginCheck: dev chan"}},
        FixedCase{"BodyWithByteOrderMark", "POST", "/auth/language", "\xEF\xBB\xBF{\"PlayerKey\":\"p\"}", "", kCodeOk,
                  false, {"Auth language PlayerKey: p LanguageCode "}}),
    [](const auto& instance) { return std::string(instance.param.name); });

// The literal null, here with spaces around it, is valid JSON for "no model": the answer is a 200
// without content, not a failure. The list holds the eight routes that take a JSON model; the form
// routes and the privacy routes do not belong in it.
TEST_F(ApiRoutesTest, NullBodyAnswersEmptyAndPrintsNothing) {
  for (const char* path : {"/version/check", "/ip/region", "/auth/guestRestore", "/auth/checkAuthVerify",
                           "/auth/language", "/auth/push", "/auth/agreeTerms", "/auth/loginCheck"}) {
    const auto response = Call("POST", path, " null ");
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.Body(), "") << path;
    EXPECT_TRUE(response.headers.Empty()) << path;
  }
  EXPECT_TRUE(console_.Lines().empty());
}

TEST_F(ApiRoutesTest, UnreadableBodyFailsTheRequestWithAnErrorLine) {
  // In turn: no JSON at all, an array where an object is expected, a string for the numeric
  // StoreType, a second value after the first, and 10,000 nested arrays that are never closed. The
  // last sits in a member the model lacks, so being skipped does not excuse a value from being
  // well formed.
  const std::vector<std::string> bodies = {"", "[]", R"({"StoreType":"1"})", "{} {}",
                                          "{\"x\":" + std::string(10'000, '[')};
  for (const auto& body : bodies) {
    // Leaves just this body's entries, so that the count of one below holds in each round.
    logs_.clear();
    const auto response = Call("POST", "/version/check", body);
    EXPECT_EQ(response.status, 500) << body;
    EXPECT_EQ(response.Body(), "") << body;
    EXPECT_TRUE(response.headers.Empty()) << body;
    // ASSERT rather than EXPECT: with no entry, logs_[0] below would read past the end.
    ASSERT_EQ(logs_.size(), 1u) << body;
    EXPECT_EQ(logs_[0].level, LogLevel::Error);
    EXPECT_TRUE(logs_[0].hasException);
  }
  EXPECT_TRUE(console_.Lines().empty());
}

// The failure line names the request, with the failure attached, under the category of failed
// requests; in "Development" a failure that is no bad request still has an empty answer.
TEST_F(ApiRoutesTest, AFailedRequestIsLoggedWithItsIdsUnderTheFailureCategory) {
  for (const char* environment : {"Production", "Development"}) {
    SCOPED_TRACE(environment);
    // Replaces the table that SetUp built, so both rounds start from fresh routes and differ in
    // the environment alone.
    Build({}, environment);
    // Comes after Build, so that whatever building may log is not counted as part of the request.
    logs_.clear();
    auto request = Testing::Request("POST", "/version/check", "[]");
    // Call creates its request itself and offers no way to set the ids, so this test finds the
    // route on its own. The two ids differ, so a message that swapped them would not match.
    request.connectionId = 17;
    request.requestId = 4242;
    HttpResponse response;
    for (auto& route : routes_) {
      // The path alone is enough here, since it occurs once in the table.
      if (route.path == "/version/check") response = Testing::Await(route.handler(request));
    }
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.Body(), "");
    EXPECT_TRUE(response.headers.Empty());
    ASSERT_EQ(logs_.size(), 1u);
    EXPECT_EQ(logs_[0].category, "VantorServer.Api.RequestFailures");
    EXPECT_EQ(logs_[0].level, LogLevel::Error);
    EXPECT_EQ(logs_[0].eventId, 13);
    EXPECT_EQ(logs_[0].message,
              R"(Connection id "17", Request id "4242": An unhandled exception was thrown by the application.)");
    EXPECT_TRUE(logs_[0].hasException);
  }
}

// A member that the model does not have is skipped whatever it holds: the answer, its
// headers and the console lines are those of the same body without the member.
TEST_F(ApiRoutesTest, SkippedMemberValuesChangeNothing) {
  const std::string values[] = {
      "1e309", "-1e400", "1E+999999999999", "123456789012345678901234567890e99999", "-0.0e-400",
      R"("\udc00")", R"("\ud800")", R"("\ud800x")", R"("a\udfff\ud800b")", R"("\ud800\u0041")",
      R"([1e309,"\udc00",{"a":-1e400}])", R"({"b":{"c":["\ud800x",1e999]}})", R"({"\udc00":1e400})",
      "[[[[[[[[[[]]]]]]]]]]", "null", "true",
  };
  // Gathers all that a caller can observe into one comparable tuple. The console is cleared first
  // so that the lines are those of this call, and the body is copied because the response ends
  // with the lambda.
  const auto answerOf = [&](const std::string& body) {
    console_.Clear();
    const HttpResponse response = Call("POST", "/auth/language", body);
    return std::make_tuple(response.status, response.headers.Fields(), std::string(response.Body()), console_.Lines());
  };
  // The reference answer. It is checked itself before the loop, since otherwise every comparison
  // could agree on the same wrong result.
  const auto plain = answerOf(R"({"PlayerKey":"p","LanguageCode":"ko"})");
  ASSERT_EQ(std::get<0>(plain), 200);
  ASSERT_EQ(std::get<2>(plain), kCodeOk);
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    // The extra member goes first, then in the middle, then last. With 1e309 the first body is
    // {"x":1e309,"PlayerKey":"p","LanguageCode":"ko"}: a skip that stopped too early or too late
    // would damage the members after it, and the last position tests the closing brace.
    EXPECT_EQ(answerOf(R"({"x":)" + value + R"(,"PlayerKey":"p","LanguageCode":"ko"})"), plain);
    EXPECT_EQ(answerOf(R"({"PlayerKey":"p","x":)" + value + R"(,"LanguageCode":"ko"})"), plain);
    EXPECT_EQ(answerOf(R"({"PlayerKey":"p","LanguageCode":"ko","x":)" + value + "}"), plain);
  }
}

// The body is well-formed JSON that gives a password and no link name. The absence of console
// lines shows that the request fails before the route prints anything.
TEST_F(ApiRoutesTest, GuestWithoutLinkNameFailsBeforeAnyLookUp) {
  // The service's repositories do not exist: a look-up would not come back as a 500.
  const auto response = Call("POST", "/auth/guestRestore", R"({"LinkPW":"pw"})");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.Body(), "");
  EXPECT_TRUE(console_.Lines().empty());
}

// A form request that must be refused, with the status and the number of times the handler takes
// its service on the way.
struct RefusalCase {
  const char* name;
  std::string path;
  Headers headers;
  std::string body;
  int status;
  // 0 when the form itself is refused, 1 when the form was read but lacks a field.
  int servicesMade;
};
// A failing case is named by its name, not by its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class FormRefusalTest : public ApiRoutesTest, public ::testing::WithParamInterface<RefusalCase> {};

// Runs in "Production", where a refusal shows its status and nothing more; "Development" adds the
// reason as the body.
TEST_P(FormRefusalTest, RefusesWithAnEmptyBodyAndCallsNoService) {
  const auto& c = GetParam();
  const auto response = Call("POST", c.path, c.body, c.headers);
  EXPECT_EQ(response.status, c.status);
  EXPECT_EQ(response.Body(), "");
  EXPECT_TRUE(response.headers.Empty());
  // Missing fields take the service before the refusal, as the binding does; none calls it.
  EXPECT_EQ(servicesMade_, c.servicesMade);
  EXPECT_TRUE(console_.Lines().empty());
}

const std::string kForm = "application/x-www-form-urlencoded";

// A type that is no form, or a body without a type, gives 415. A form that lacks a field gives 400
// with the service already taken, as "account=a" does without a password. The multipart body
// breaks off within its first part, so it gives 400 with no service taken. With neither type nor
// body the status is 500.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormRefusalTest,
    ::testing::Values(RefusalCase{"JsonType", "/login", {{"Content-Type", "application/json"}}, "{}", 415, 0},
                      RefusalCase{"NoTypeWithBody", "/register", {}, "username=u", 415, 0},
                      RefusalCase{"MissingPassword", "/login", {{"Content-Type", kForm}}, "account=a", 400, 1},
                      RefusalCase{"MissingEmail", "/register", {{"Content-Type", kForm}}, "username=u&password=p", 400,
                                  1},
                      RefusalCase{"EmptyForm", "/login", {{"Content-Type", kForm}}, "", 400, 1},
                      RefusalCase{"BrokenMultipart", "/login", {{"Content-Type", "multipart/form-data; boundary=b"}},
                                  "--b\r\nbroken", 400, 0},
                      RefusalCase{"NoTypeNoBody", "/login", {}, "", 500, 0}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(ApiRoutesTest, FormEventsAreLoggedAtDebugUnderTheBindingCategory) {
  // An empty form lacks both fields, and each is reported in its own entry, account first: the
  // binding does not stop at the first one.
  Call("POST", "/login", "", {{"Content-Type", kForm}});
  // Exactly two entries also means that nothing was logged under the category of failed requests:
  // a refused form is no unhandled exception.
  ASSERT_EQ(logs_.size(), 2u);
  EXPECT_EQ(logs_[0].category, "VantorServer.Api.FormBinding");
  EXPECT_EQ(logs_[0].level, LogLevel::Debug);
  EXPECT_EQ(logs_[0].eventId, 4);
  EXPECT_EQ(logs_[0].message, R"(Required parameter "string account" was not provided from form.)");
  EXPECT_EQ(logs_[1].message, R"(Required parameter "string password" was not provided from form.)");
}

TEST_F(ApiRoutesTest, DevelopmentAnswersTheBindingFailureWithItsStatus) {
  Build({}, "Development");
  // The same request as MissingPassword in the refusal cases, where the body is empty and the
  // service is taken once. Here the text names the missing parameter, and the count checked at the
  // end stays 0.
  const auto missing = Call("POST", "/login", "account=a", {{"Content-Type", kForm}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.Body(), R"(Required parameter "string password" was not provided from form.)");
  const auto noForm = Call("POST", "/login", "x", {});
  EXPECT_EQ(noForm.status, 415);
  EXPECT_EQ(servicesMade_, 0);
}

TEST_F(ApiRoutesTest, PlayerValuesAndHostsComeFromConfig) {
  Build({{"APIPlayerKey", "pk"},
         {"APICSKey", "cs"},
         {"APILinkCode", "link"},
         {"ClientConfiguration:PaymentHost", "pay.test.example"},
         {"ClientConfiguration:SteamAuthHost", "192.168.7.7"},
         {"ClientConfiguration:AdUnitiOS", "unit/1"}});
  const auto check = Call("POST", "/auth/checkAuthVerify", "{}");
  // The search text spans line breaks, so it also fixes the order of the three members. It shows
  // that the player key fills TokenID as well as PlayerKey.
  EXPECT_NE(check.Body().find("\"PlayerKey\": \"pk\",\r\n  \"CSKey\": \"cs\",\r\n  \"TokenID\": \"pk\""),
            std::string::npos)
      << check.Body();
  const auto login = Call("POST", "/auth/loginCheck", "{}");
  // For this route the link code is answered as the DeviceID, while LinkID repeats the player key.
  EXPECT_NE(login.Body().find("\"DeviceID\": \"link\",\r\n  \"LinkID\": \"pk\""), std::string::npos) << login.Body();
  const auto version = Call("POST", "/version/check", "{}");
  EXPECT_NE(version.Body().find("\"PaymentServerURL\": \"https://pay.test.example/payment/\""), std::string::npos);
  EXPECT_NE(version.Body().find("\"IOSConsumeURL\": \"https://pay.test.example/payment/iosConsume\""), std::string::npos);
  EXPECT_NE(version.Body().find("\"SteamAuthURL\": \"http://192.168.7.7:8080\""), std::string::npos);
  EXPECT_NE(version.Body().find("\"AdUnitiOS\": \"unit/1\""), std::string::npos);
}

// Each thread hands out the version check's text through a holder of its own: tables of
// other settings called in turn on one thread still answer their own text, and an answer
// outlives the table that gave it.
TEST_F(ApiRoutesTest, VersionCheckAnswersTheTextOfItsOwnTable) {
  // Takes the table as a parameter, since Call looks only in routes_. Index 2 is the version
  // check.
  const auto call = [](const std::vector<ApiRoute>& routes) {
    auto request = Testing::Request("POST", "/version/check", "{}");
    return Testing::Await(routes[2].handler(request));
  };
  // Declared outside the block so that it is still there when both tables are gone.
  HttpResponse kept;
  {
    // Moved out so that the next Build cannot replace it. That Build does destroy the container
    // this table was made from, so its handler has to work with what it holds itself.
    const auto first = std::move(routes_);
    Build({{"ClientConfiguration:PaymentHost", "pay.other.example"}});
    const auto second = std::move(routes_);
    // The tables take turns on one thread. Text cached for the thread without regard to its table
    // would show up as the other table's answer, at the latest in the second round.
    for (int i = 0; i < 3; ++i) {
      // Read here and again after the block: by then the second table has answered on the same
      // thread and both tables have been destroyed.
      kept = call(first);
      EXPECT_EQ(kept.Body(), kVersionCheckAnswer);
      EXPECT_NE(call(second).Body().find("pay.other.example"), std::string::npos);
    }
  }
  EXPECT_EQ(kept.Body(), kVersionCheckAnswer);
  // A new table with the first one's settings must not pick up text left on this thread by the
  // second.
  Build({});
  EXPECT_EQ(call(routes_).Body(), kVersionCheckAnswer);
}

TEST_F(ApiRoutesTest, SecretsOfTheRequestAreNeverPrinted) {
  Call("POST", "/auth/checkAuthVerify", R"({"AccessToken":"SECRET-T","AccessSecret":"SECRET-S"})");
  Call("POST", "/auth/loginCheck", R"({"TokenID":"SECRET-K"})");
  // The check covers the console alone. The answer to "/auth/loginCheck" does return the request's
  // TokenID, as the LoginCheck case expects.
  for (const auto& line : console_.Lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

// The table is shared by every request: many threads calling it at once get the same bytes
// and whole console lines.
TEST_F(ApiRoutesTest, ManyThreadsShareTheTable) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads start. The rest is
    // captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Odd threads ask for the version check, even ones for the terms. The body suits both: the
        // version check skips the two members it does not know and prints its defaults.
        auto request = Testing::Request("POST", t % 2 ? "/version/check" : "/auth/agreeTerms",
                                        R"({"PlayerKey":"p)" + std::to_string(t) + R"(","TermsType":1})");
        // The indexes must name the same routes as the paths chosen above, since the handler is
        // called without a look-up.
        const auto& route = routes_[t % 2 ? 2 : 8];
        const auto response = Testing::Await(route.handler(request));
        // Mismatches are added up in one atomic and checked once after the joins, rather than
        // reported from inside the threads.
        if (response.status != 200 || response.Body() != (t % 2 ? kVersionCheckAnswer : kCodeOk)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  const auto lines = console_.Lines();
  // 8 threads times 200 rounds give 1600 lines, one for each request.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRounds));
  for (const auto& line : lines) {
    // Lines mixed from two threads would match neither form. The terms line is compared by its
    // start, because the player key after it changes with the thread (p0, p2, p4, p6).
    EXPECT_TRUE(line == "versionCheck: Version:  StoreType :0" || line.starts_with("AgreeTerms: p")) << line;
  }
}

// The table behind a real server, over HTTP/1.1 and HTTP/2, with a body limit of 100 bytes:
// requests are refused on their head, before a body that never comes and whatever size it
// declares; a form route refused by the body reader answers its status and logs event 1; a
// route that reads the body answers the body reader's own status.
struct HeadRefusalCase {
  const char* name;
  std::string method;
  std::string path;
  Headers headers;
  int status;
  bool bodyEvent;  // the form binding's event 1
};
// The parameter is a tuple of protocol and case; this prints the case part of it.
void PrintTo(const HeadRefusalCase& c, std::ostream* os) { *os << c.name; }

class ApiOverConnectionTest : public ApiRoutesTest {
 protected:
  // The base SetUp comes first because it fills routes_, which the loop maps. The limits are
  // complete before the server is constructed with them, and the routes are mapped before it
  // starts taking requests.
  void SetUp() override {
    ApiRoutesTest::SetUp();
    Http::HttpLimits limits;
    limits.maxRequestBodySize = 100;
    server_ = std::make_unique<VantorServer::Testing::TestServer>(limits);
    for (const auto& route : routes_) server_->Router().Map(route.method, route.path, route.handler);
    server_->Start();
  }
  // Ends the server while the base fixture's console_, logs_ and services_ still exist, since its
  // handlers use them.
  void TearDown() override { server_.reset(); }

  // The status of the answer, 0 when none came within the time. `body` is sent after the head
  // (HTTP/1.1: as it stands, so a chunked one is given coded; HTTP/2: in DATA frames) unless it
  // is none, when the body is never sent.
  int Status(bool http2, const std::string& method, const std::string& path, Headers headers,
             std::optional<std::string> body, std::chrono::milliseconds timeout) {
    if (http2) {
      Http2TestClient client(server_->Port());
      // HTTP/2 requires field names in lower case. `headers` is a copy, so the caller's list is
      // unchanged.
      for (auto& field : headers) field.first = ToLowerAscii(field.first);
      // HTTP/2 forbids this field: DATA frames mark the body's extent themselves. The comparison
      // is with the lower-case name, so it has to follow the loop above.
      std::erase_if(headers, [](const auto& field) { return field.first == "transfer-encoding"; });
      const std::int32_t id = body ? client.Submit(method, path, *body, headers) : client.SubmitHead(method, path, headers);
      if (!client.Wait(id, timeout)) return 0;
      return client.Get(id).status;
    }
    VantorServer::Testing::RawClient client(server_->Port());
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: h\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    // The empty line ends the head. Without a body nothing follows it, and the server is left
    // waiting for whatever length the head declared.
    client.Send(request + "\r\n" + body.value_or(""));
    const auto response = client.ReadResponse(false, timeout);
    return response ? response->status : 0;
  }

  // The category, the event id, the attached exception and the message must all belong to the same
  // entry, which may stand anywhere in the log.
  bool BodyEventLogged() const {
    return std::any_of(logs_.begin(), logs_.end(), [](const Recorded& entry) {
      return entry.category == "VantorServer.Api.FormBinding" && entry.eventId == 1 && entry.hasException &&
             entry.message == "Reading the request body failed with an IOException.";
    });
  }

  using Http2TestClient = VantorServer::Testing::Http2TestClient;
  std::unique_ptr<VantorServer::Testing::TestServer> server_;
};

// Combines the protocol (true for HTTP/2) with a case, so the ten cases below make twenty tests.
class ApiHeadRefusalTest : public ApiOverConnectionTest,
                           public ::testing::WithParamInterface<std::tuple<bool, HeadRefusalCase>> {};

TEST_P(ApiHeadRefusalTest, IsAnsweredWithoutTheBody) {
  const auto& [http2, c] = GetParam();
  Headers headers = c.headers;
  // Declares a body of 1,000,000,000 bytes against the limit of 100 and sends none of it. Any
  // status other than 413 therefore shows a decision taken without regard to the size.
  headers.emplace_back("Content-Length", "1000000000");
  // Far below the body's time limit (5 s): an answer that waited for the body would not come.
  EXPECT_EQ(Status(http2, c.method, c.path, headers, std::nullopt, 2s), c.status);
  EXPECT_EQ(BodyEventLogged(), c.bodyEvent);
  // "/auth/guestRestore" takes its service before it reads the body; none is called.
  EXPECT_EQ(servicesMade_, c.path == "/auth/guestRestore" ? 1 : 0);
}

const Headers kFormType = {{"Content-Type", "application/x-www-form-urlencoded"}};

// The order of the checks shows in the statuses: an unknown path (404), a wrong method (405) and a
// wrong type (415) win over the size. "/auth/privacy" answers 200 because it does not read the
// body. The size gives 413 on the routes that do read it, and of these only the two form routes
// log the binding's event.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiHeadRefusalTest,
    ::testing::Combine(
        ::testing::Bool(),
        ::testing::Values(
            HeadRefusalCase{"FormRouteGivenJson", "POST", "/login", {{"Content-Type", "application/json"}}, 415, false},
            HeadRefusalCase{"GetOfLogin", "GET", "/login", kFormType, 405, false},
            HeadRefusalCase{"GetOfVersionCheck", "GET", "/version/check", {}, 405, false},
            HeadRefusalCase{"UnknownPath", "POST", "/nowhere", {}, 404, false},
            HeadRefusalCase{"RouteReadingNothing", "POST", "/auth/privacy", {}, 200, false},
            HeadRefusalCase{"LoginFormBeyondTheLimit", "POST", "/login", kFormType, 413, true},
            HeadRefusalCase{"RegisterFormBeyondTheLimit", "POST", "/register",
                            {{"Content-Type", "multipart/form-data; boundary=b"}}, 413, true},
            HeadRefusalCase{"VersionCheckBeyondTheLimit", "POST", "/version/check", {}, 413, false},
            HeadRefusalCase{"BodyRouteBeyondTheLimit", "POST", "/auth/push", {{"Content-Type", "text/plain"}}, 413,
                            false},
            HeadRefusalCase{"GuestRestoreBeyondTheLimit", "POST", "/auth/guestRestore", {}, 413, false})),
    [](const auto& instance) {
      // The prefix keeps the names unique, since each case occurs once per protocol:
      // Http1_GetOfLogin and Http2_GetOfLogin.
      return std::string(std::get<0>(instance.param) ? "Http2_" : "Http1_") + std::get<1>(instance.param).name;
    });

class ApiStreamedBodyTest : public ApiOverConnectionTest, public ::testing::WithParamInterface<bool> {};

// A body without a declared length that grows beyond the limit while it is read.
TEST_P(ApiStreamedBodyTest, BeyondTheLimitIsRefusedWithTheReadersStatus) {
  const bool http2 = GetParam();
  // 8 bytes for "account=" and 200 for the value make 208, or d0 in hexadecimal, which is the
  // chunk size written below. The form is beyond the limit of 100 whichever protocol carries it.
  const std::string form = "account=" + std::string(200, 'a');
  // One chunk of c8 (200) bytes, then the chunk of size 0 that ends the body.
  const std::string chunked = "c8\r\n" + std::string(200, 'x') + "\r\n0\r\n\r\n";
  Headers formHeaders = kFormType;
  formHeaders.emplace_back("Transfer-Encoding", "chunked");
  // HTTP/2 gets the plain form, because its frames carry the body; HTTP/1.1 gets it already coded
  // as chunks.
  EXPECT_EQ(Status(http2, "POST", "/login", formHeaders,
                   http2 ? form : "d0\r\n" + form + "\r\n0\r\n\r\n", 5s),
            413);
  EXPECT_TRUE(BodyEventLogged());
  // Without this the event of the form route would still be found by the check after the second
  // request.
  logs_.clear();
  EXPECT_EQ(Status(http2, "POST", "/auth/push", {{"Transfer-Encoding", "chunked"}},
                   http2 ? std::string(200, 'x') : chunked, 5s),
            413);
  // The same excess on a JSON route gives the same status, but the form binding has no part in it.
  EXPECT_FALSE(BodyEventLogged());
  EXPECT_EQ(servicesMade_, 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ApiStreamedBodyTest, ::testing::Bool(),
                         [](const auto& instance) { return std::string(instance.param ? "Http2" : "Http1"); });

}  // namespace
}  // namespace VantorServer::Api

namespace VantorServer::Api {
namespace {

// Without TLS there is one line, made of the address and the plain port. With TLS a second line
// follows with the same address and the TLS port. A key that is not set prints as "(null)": TLS
// with only port 80 configured gives "(null):80" and then "(null):(null)". The switch accepts
// "True" as well as "true", and when it is "false" a configured TLS port is ignored.
TEST(ApiListenLinesTest, ConfiguredTextsAsWrittenAndNullWhenAbsent) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> config;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{}, {"API Listening on (null):(null)"}},
      {{{"APIIPAddress", "192.168.1.20"}, {"APIListenPort", "8080"}}, {"API Listening on 192.168.1.20:8080"}},
      {{{"APIUseTls", "true"}, {"APIListenPort", "80"}},
       {"API Listening on (null):80", "API Listening on (null):(null)"}},
      {{{"APIUseTls", "True"}, {"APIIPAddress", "a"}, {"APITlsListenPort", "4443"}},
       {"API Listening on a:(null)", "API Listening on a:4443"}},
      {{{"APIUseTls", "false"}, {"APITlsListenPort", "4443"}}, {"API Listening on (null):(null)"}},
  };
  for (const auto& c : cases) {
    // A new logger for each case, so its entries are those of this configuration alone.
    Testing::RecordingLogger logger;
    ApiRoutes::LogListenLines(VantorServer::Testing::FixedConfiguration(c.config), logger);
    std::vector<std::string> lines;
    for (const auto& entry : logger.Entries()) {
      EXPECT_EQ(entry.level, LogLevel::Information);
      lines.push_back(entry.message);
    }
    // Compares the list as a whole, so the plain line must come before the TLS line.
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(ApiListenLinesTest, TlsSwitchThatIsNoBooleanFailsAfterTheFirstLine) {
  Testing::RecordingLogger logger;
  const VantorServer::Testing::FixedConfiguration config(
      std::vector<std::pair<std::string, std::string>>{{"APIUseTls", "yes"}});
  try {
    ApiRoutes::LogListenLines(config, logger);
    // Reached only when nothing was thrown; without it, a call that accepted "yes" could pass this
    // part unnoticed.
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "Failed to convert configuration value at 'APIUseTls' to type 'System.Boolean'.");
  }
  // The plain line is already logged when the switch turns out to be unreadable, so a failed call
  // still leaves one entry.
  ASSERT_EQ(logger.Entries().size(), 1u);
}

}  // namespace
}  // namespace VantorServer::Api
