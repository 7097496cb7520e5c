// Binding the form fields of "/login" and "/register": what each request binds to, which
// requests are refused with which status, and the Debug events that a refusal logs.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>

#include "api/BadHttpRequestException.h"
#include "api/FormBinding.h"
#include "api/FormReader.h"
#include "api/LogOrThrowExceptionHelper.h"
#include "api/ApiTestSupport.h"
#include "host/StandardExceptions.h"

namespace VantorServer::Api {
namespace {

using namespace std::string_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Values = std::vector<std::optional<std::string>>;

constexpr std::array<std::string_view, 2> kLoginFields = {"account", "password"};
constexpr std::array<std::string_view, 3> kRegisterFields = {"username", "password", "email"};

const std::string kUrlEncoded = "application/x-www-form-urlencoded";

std::string Multipart(const std::string& boundary, const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string body = "preamble\r\n";
  for (const auto& [disposition, content] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\n\r\n" + content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

struct BindCase {
  const char* name;
  Headers headers;
  std::string body;
  bool registerRoute = false;
  std::optional<int> refusal = std::nullopt;
  Values values = {};
  std::vector<std::string> events = {};  // "id: message"
};
// A failing case is named by its name, not by its bytes.
void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

class FormBindingTest : public ::testing::TestWithParam<BindCase> {};

TEST_P(FormBindingTest, BindsOrRefuses) {
  const auto& c = GetParam();
  auto logger = std::make_shared<Testing::RecordingLogger>();
  const LogOrThrowExceptionHelper log(logger, false);
  auto request = Testing::Request("POST", c.registerRoute ? "/register" : "/login", c.body, c.headers);

  std::optional<int> refusal;
  Values values;
  if (FormBinding::IsRefusedAsNonForm(request)) {
    refusal = 415;
  } else {
    const auto result = c.registerRoute ? FormBinding::Bind(request, kRegisterFields, log)
                                        : FormBinding::Bind(request, kLoginFields, log);
    refusal = result.refusal;
    values = result.values;
    if (!refusal && result.AnyMissing()) refusal = 400;
  }
  EXPECT_EQ(refusal, c.refusal);
  if (!c.refusal) {
    EXPECT_EQ(values, c.values);
  }
  std::vector<std::string> events;
  for (const auto& entry : logger->Entries()) {
    EXPECT_EQ(entry.level, LogLevel::Debug);
    events.push_back(std::to_string(entry.eventId) + ": " + entry.message);
  }
  EXPECT_EQ(events, c.events);
}

const std::string kMissingAccount = R"(4: Required parameter "string account" was not provided from form.)";
const std::string kMissingPassword = R"(4: Required parameter "string password" was not provided from form.)";
const std::string kBadFormAccount = R"(8: Failed to read parameter "string account" from the request body as form.)";

INSTANTIATE_TEST_SUITE_P(
    Cases, FormBindingTest,
    ::testing::Values(
        BindCase{"UrlEncoded", {{"Content-Type", kUrlEncoded}}, "account=alice&password=s3cret", false, {},
                 {"alice", "s3cret"}},
        BindCase{"WithCharsetParameter", {{"Content-Type", kUrlEncoded + "; charset=utf-8"}},
                 "account=a&password=b", false, {}, {"a", "b"}},
        BindCase{"MediaTypeInCapitals", {{"content-type", "Application/X-WWW-Form-UrlEncoded"}},
                 "account=a&password=b", false, {}, {"a", "b"}},
        BindCase{"PercentAndPlus", {{"Content-Type", kUrlEncoded}},
                 "account=a+b%20c%2Bd&password=%C3%A9%zz%4", false, {}, {"a b c+d", "\xC3\xA9%zz%4"}},
        BindCase{"QuotesNulAndSql", {{"Content-Type", kUrlEncoded}},
                 "account=%27%22%00x&password=%27%3B+DROP+TABLE+user_tb%3B+--", false, {},
                 {"'\"\0x"s, "'; DROP TABLE user_tb; --"}},
        BindCase{"InvalidUtf8BecomesReplacement", {{"Content-Type", kUrlEncoded}}, "account=%FF&password=", false,
                 {}, {"\xEF\xBF\xBD", ""}},
        BindCase{"NamesWithoutRegardToCase", {{"Content-Type", kUrlEncoded}},
                 "UserName=u&PASSWORD=p&Email=e", true, {}, {"u", "p", "e"}},
        BindCase{"SeveralValuesJoined", {{"Content-Type", kUrlEncoded}}, "account=x&account=y&password=p", false,
                 {}, {"x,y", "p"}},
        BindCase{"EmptyValuesLeftOut", {{"Content-Type", kUrlEncoded}}, "account=x&account=&account=y&password=p",
                 false, {}, {"x,y", "p"}},
        BindCase{"OneEmptyValueIsAValue", {{"Content-Type", kUrlEncoded}}, "account=&password=", false, {},
                 {"", ""}},
        BindCase{"NameWithoutEquals", {{"Content-Type", kUrlEncoded}}, "account&password=p", false, {}, {"", "p"}},
        BindCase{"PasswordMissing", {{"Content-Type", kUrlEncoded}}, "account=a", false, 400, {},
                 {kMissingPassword}},
        BindCase{"FormTypeEmptyBody", {{"Content-Type", kUrlEncoded}}, "", false, 400, {},
                 {kMissingAccount, kMissingPassword}},
        BindCase{"JsonContentType", {{"Content-Type", "application/json"}}, "{}", false, 415},
        BindCase{"JsonContentTypeNoBody", {{"Content-Type", "application/json"}}, "", false, 415},
        BindCase{"NoContentTypeWithBody", {}, "account=a&password=b", false, 415, {},
                 {R"x(7: Expected a supported form media type but got "(none)".)x"}},
        BindCase{"EmptyContentTypeWithBody", {{"Content-Type", ""}}, "account=a&password=b", false, 415, {},
                 {R"(7: Expected a supported form media type but got "".)"}},
        BindCase{"Multipart", {{"Content-Type", "multipart/form-data; boundary=XyZ"}},
                 Multipart("XyZ", {{"form-data; name=\"account\"", "al\"ice"}, {"form-data; name=password", "p\r\nq"}}),
                 false, {}, {"al\"ice", "p\r\nq"}},
        BindCase{"MultipartQuotedBoundaryAndEscapedName",
                 {{"Content-Type", "multipart/form-data; boundary=\"a b\""}},
                 Multipart("a b", {{"form-data; name=\"ACCOUNT\"", "x"}, {"form-data; name=\"pass\\word\"", "y"}}),
                 false, {}, {"x", "y"}},
        BindCase{"MultipartFilePartIsNoField", {{"Content-Type", "multipart/form-data; boundary=b"}},
                 Multipart("b", {{"form-data; name=account; filename=a.txt", "x"}, {"form-data; name=password", "y"}}),
                 false, 400, {}, {kMissingAccount}},
        BindCase{"MultipartNulInValue", {{"Content-Type", "multipart/form-data; boundary=b"}},
                 Multipart("b", {{"form-data; name=account", "a\0b"s}, {"form-data; name=password", ""}}), false, {},
                 {"a\0b"s, ""}},
        BindCase{"MultipartWithoutBoundary", {{"Content-Type", "multipart/form-data"}}, "--b\r\n", false, 400, {},
                 {kBadFormAccount}},
        BindCase{"MultipartWrongBoundary", {{"Content-Type", "multipart/form-data; boundary=other"}},
                 Multipart("b", {{"form-data; name=account", "x"}}), false, 400, {}, {kBadFormAccount}},
        BindCase{"MultipartUnclosed", {{"Content-Type", "multipart/form-data; boundary=b"}},
                 "--b\r\nContent-Disposition: form-data; name=account\r\n\r\nx", false, 400, {}, {kBadFormAccount}},
        BindCase{"MultipartNoDisposition", {{"Content-Type", "multipart/form-data; boundary=b"}},
                 "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--", false, 400, {}, {kBadFormAccount}},
        BindCase{"MultipartNameUnclosedQuote", {{"Content-Type", "multipart/form-data; boundary=b"}},
                 Multipart("b", {{"form-data; name=\"account", "x"}}), false, 400, {}, {kBadFormAccount}},
        BindCase{"MultipartBrokenOnRegisterNamesItsFirstField",
                 {{"Content-Type", "multipart/form-data; boundary=b"}}, "garbage", true, 400, {},
                 {R"(8: Failed to read parameter "string username" from the request body as form.)"}},
        BindCase{"TooManyFields", {{"Content-Type", kUrlEncoded}},
                 [] {
                   std::string body = "account=a&password=b";
                   for (int i = 0; i < 5000; ++i) body += "&f" + std::to_string(i) + "=v";
                   return body;
                 }(),
                 false, 400, {}, {kBadFormAccount}},
        BindCase{"ManyFieldsWithinTheLimit", {{"Content-Type", kUrlEncoded}},
                 [] {
                   std::string body = "account=a&password=b";
                   for (int i = 0; i < 1000; ++i) body += "&f" + std::to_string(i) + "=v";
                   return body;
                 }(),
                 false, {}, {"a", "b"}},
        BindCase{"TooManyParts", {{"Content-Type", "multipart/form-data; boundary=b"}},
                 [] {
                   std::vector<std::pair<std::string, std::string>> parts;
                   for (int i = 0; i < 2000; ++i) parts.emplace_back("form-data; name=f", "v");
                   return Multipart("b", parts);
                 }(),
                 false, 400, {}, {kBadFormAccount}},
        BindCase{"ValueTooLong", {{"Content-Type", kUrlEncoded}},
                 "account=" + std::string(5 * 1024 * 1024, 'a') + "&password=b", false, 400, {}, {kBadFormAccount}}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(FormBindingRequestTest, NoContentTypeAndNoBodyFailsTheRequest) {
  auto logger = std::make_shared<Testing::RecordingLogger>();
  const LogOrThrowExceptionHelper log(logger, false);
  auto request = Testing::Request("POST", "/login");
  EXPECT_THROW(FormBinding::Bind(request, kLoginFields, log), InvalidOperationException);
  EXPECT_TRUE(logger->Entries().empty());
}

TEST(FormBindingRequestTest, ChunkedOrContentLengthDeclaresABody) {
  auto chunked = Testing::Request("POST", "/login", "", {{"Transfer-Encoding", "gzip, Chunked"}});
  EXPECT_TRUE(FormBinding::DeclaresBody(chunked));
  auto length = Testing::Request("POST", "/login", "", {{"Content-Length", "0"}});
  EXPECT_FALSE(FormBinding::DeclaresBody(length));
}

// In "Development" the first refusal becomes a failure with its status and the event's text.
TEST(FormBindingRequestTest, DevelopmentRaisesInsteadOfLogging) {
  auto logger = std::make_shared<Testing::RecordingLogger>();
  const LogOrThrowExceptionHelper log(logger, true);
  struct Case {
    Headers headers;
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{{"Content-Type", kUrlEncoded}}, "", 400, R"(Required parameter "string account" was not provided from form.)"},
      {{}, "x", 415, R"x(Expected a supported form media type but got "(none)".)x"},
      {{{"Content-Type", "multipart/form-data"}}, "x", 400,
       R"(Failed to read parameter "string account" from the request body as form.)"},
  };
  for (const auto& c : cases) {
    auto request = Testing::Request("POST", "/login", c.body, c.headers);
    try {
      FormBinding::Bind(request, kLoginFields, log);
      ADD_FAILURE() << c.message;
    } catch (const BadHttpRequestException& failure) {
      EXPECT_EQ(failure.StatusCode(), c.status);
      EXPECT_EQ(std::string(failure.what()), c.message);
    }
  }
  EXPECT_TRUE(logger->Entries().empty());
}

TEST(FormBindingRequestTest, QueryValue) {
  EXPECT_EQ(FormBinding::QueryValue("playerkey=abc", "playerkey"), "abc");
  EXPECT_EQ(FormBinding::QueryValue("PLAYERKEY=a+b%21&x=1", "playerkey"), "a b!");
  EXPECT_EQ(FormBinding::QueryValue("playerkey=a&playerkey=&playerkey=b", "playerkey"), "a,b");
  EXPECT_EQ(FormBinding::QueryValue("playerkey=", "playerkey"), "");
  EXPECT_EQ(FormBinding::QueryValue("other=1", "playerkey"), std::nullopt);
  EXPECT_EQ(FormBinding::QueryValue("", "playerkey"), std::nullopt);
}

}  // namespace
}  // namespace VantorServer::Api
