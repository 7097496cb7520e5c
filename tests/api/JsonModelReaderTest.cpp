// Reading request bodies into models: which texts read, into what, and which are refused.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "api/ApiModels.h"
#include "api/JsonModelReader.h"

namespace VantorServer::Api {
namespace {

std::string Nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Texts read as AgreeTerms (a text and an integer): what they give, or that they fail.
struct AgreeTermsCase {
  const char* name;
  std::string text;
  bool fails;
  bool isNull = false;
  std::optional<std::string> playerKey = std::nullopt;
  std::int32_t termsType = 0;
};
// A failing case is named by its name, not by its bytes.
void PrintTo(const AgreeTermsCase& c, std::ostream* os) { *os << c.name; }

class AgreeTermsReadTest : public ::testing::TestWithParam<AgreeTermsCase> {};

TEST_P(AgreeTermsReadTest, ReadsOrFails) {
  const auto& c = GetParam();
  if (c.fails) {
    EXPECT_THROW(JsonModelReader::Read<AgreeTerms>(c.text), JsonReadException);
    return;
  }
  const auto model = JsonModelReader::Read<AgreeTerms>(c.text);
  if (c.isNull) {
    EXPECT_FALSE(model.has_value());
    return;
  }
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->PlayerKey, c.playerKey);
  EXPECT_EQ(model->TermsType, c.termsType);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgreeTermsReadTest,
    ::testing::Values(
        AgreeTermsCase{"Plain", R"({"PlayerKey":"p","TermsType":3})", false, false, "p", 3},
        AgreeTermsCase{"BlanksAround", " \t\r\n{ \"TermsType\" : -1 } \n", false, false, std::nullopt, -1},
        AgreeTermsCase{"Empty object keeps defaults", "{}", false, false, std::nullopt, 0},
        AgreeTermsCase{"Null gives no model", "null", false, true},
        AgreeTermsCase{"Null with blanks", "  null  ", false, true},
        AgreeTermsCase{"Null text member is absent", R"({"PlayerKey":null})", false, false, std::nullopt, 0},
        AgreeTermsCase{"Later duplicate wins", R"({"TermsType":1,"PlayerKey":"a","TermsType":2,"PlayerKey":"b"})",
                       false, false, "b", 2},
        AgreeTermsCase{"Duplicate null resets", R"({"PlayerKey":"a","PlayerKey":null})", false, false, std::nullopt},
        AgreeTermsCase{"Case-different name skipped", R"({"playerkey":"x","TERMSTYPE":5})", false, false,
                       std::nullopt, 0},
        AgreeTermsCase{"Unknown members of any kind skipped",
                       R"({"a":{"b":[1,{"c":null}],"d":"e"},"PlayerKey":"k","f":[],"g":-1.5e300,"h":true,"i":-0.5})",
                       false, false, "k", 0},
        AgreeTermsCase{"Escaped name matches", R"({"Player\u004Bey":"k"})", false, false, "k"},
        AgreeTermsCase{"Escapes in texts", R"({"PlayerKey":"a\"b\\c\/d\u00e9\ud83d\ude00"})", false, false,
                       "a\"b\\c/d\xC3\xA9\xF0\x9F\x98\x80"},
        AgreeTermsCase{"Escaped NUL kept", R"({"PlayerKey":"a\u0000b"})", false, false, std::string("a\0b", 3)},
        AgreeTermsCase{"Int32 bounds", R"({"TermsType":-2147483648})", false, false, std::nullopt, INT32_MIN},
        AgreeTermsCase{"Int32 upper bound", R"({"TermsType":2147483647})", false, false, std::nullopt, INT32_MAX},
        AgreeTermsCase{"Minus zero", R"({"TermsType":-0})", false, false, std::nullopt, 0},
        AgreeTermsCase{"Depth 64 in a skipped member", "{\"x\":" + Nested(63) + "}", false, false},
        AgreeTermsCase{"Long text", "{\"x\":\"" + std::string(1 << 20, 'x') + "\",\"PlayerKey\":\"" +
                                        std::string(1 << 20, 'k') + "\"}",
                       false, false, std::string(1 << 20, 'k')},
        // A skipped member may hold any value that JSON's grammar allows.
        AgreeTermsCase{"Skipped number beyond a double", R"({"x":1e400,"TermsType":4})", false, false, std::nullopt,
                       4},
        AgreeTermsCase{"Lone surrogate in a skipped member", R"({"x":"\udc00","PlayerKey":"k"})", false, false, "k"},
        AgreeTermsCase{"Lone surrogate in a skipped name", R"({"\ud800":1,"PlayerKey":"k"})", false, false, "k"},
        // Refusals.
        AgreeTermsCase{"Quoted number", R"({"TermsType":"1"})", true},
        AgreeTermsCase{"Fraction", R"({"TermsType":1.5})", true},
        AgreeTermsCase{"Whole fraction", R"({"TermsType":1.0})", true},
        AgreeTermsCase{"Exponent", R"({"TermsType":1e2})", true},
        AgreeTermsCase{"Beyond int32", R"({"TermsType":2147483648})", true},
        AgreeTermsCase{"Below int32", R"({"TermsType":-2147483649})", true},
        AgreeTermsCase{"Read number beyond a double", R"({"TermsType":1e400})", true},
        AgreeTermsCase{"Huge", R"({"TermsType":123456789012345678901234567890})", true},
        AgreeTermsCase{"Null integer", R"({"TermsType":null})", true},
        AgreeTermsCase{"Boolean for integer", R"({"TermsType":true})", true},
        AgreeTermsCase{"Number for text", R"({"PlayerKey":1})", true},
        AgreeTermsCase{"Object for text", R"({"PlayerKey":{}})", true},
        AgreeTermsCase{"Array for integer", R"({"TermsType":[1]})", true},
        AgreeTermsCase{"Empty text", "", true},
        AgreeTermsCase{"Blanks only", " \r\n\t ", true},
        AgreeTermsCase{"Array at the top", "[]", true},
        AgreeTermsCase{"String at the top", "\"x\"", true},
        AgreeTermsCase{"Number at the top", "1", true},
        AgreeTermsCase{"Boolean at the top", "true", true},
        AgreeTermsCase{"Two objects", "{}{}", true},
        AgreeTermsCase{"Two values", "null null", true},
        AgreeTermsCase{"Object then garbage", "{} x", true},
        AgreeTermsCase{"NUL after the value", std::string("{}\0{}", 5), true},
        AgreeTermsCase{"NUL before the value", std::string("\0{}", 3), true},
        AgreeTermsCase{"Line comment", "{} // c", true},
        AgreeTermsCase{"Block comment", "{/* c */}", true},
        AgreeTermsCase{"Trailing comma in object", R"({"TermsType":1,})", true},
        AgreeTermsCase{"Trailing comma in skipped array", R"({"x":[1,]})", true},
        AgreeTermsCase{"Single quotes", "{'PlayerKey':'x'}", true},
        AgreeTermsCase{"Unquoted name", "{PlayerKey:\"x\"}", true},
        AgreeTermsCase{"NaN", R"({"x":NaN})", true},
        AgreeTermsCase{"Raw control character", "{\"PlayerKey\":\"a\tb\"}", true},
        AgreeTermsCase{"Lone high surrogate", R"({"PlayerKey":"\ud800"})", true},
        AgreeTermsCase{"Lone low surrogate", R"({"PlayerKey":"\udc00"})", true},
        AgreeTermsCase{"High surrogate before a letter", R"({"PlayerKey":"\ud800x"})", true},
        AgreeTermsCase{"Two high surrogates", R"({"PlayerKey":"\ud800\ud800"})", true},
        AgreeTermsCase{"Bad escape in a skipped member", R"({"x":"\ud80g"})", true},
        AgreeTermsCase{"Number grammar in a skipped member", R"({"x":01})", true},
        AgreeTermsCase{"Lone minus in a skipped member", R"({"x":-})", true},
        AgreeTermsCase{"Empty exponent in a skipped member", R"({"x":1e})", true},
        AgreeTermsCase{"Leading comma in an array", R"({"x":[,1]})", true},
        AgreeTermsCase{"Missing colon", R"({"x" 1})", true},
        AgreeTermsCase{"Literal cut short", R"({"x":nul})", true},
        AgreeTermsCase{"Invalid UTF-8", "{\"PlayerKey\":\"\xFF\"}", true},
        // The text must be UTF-8 wherever the fault stands, a skipped member or a name included.
        AgreeTermsCase{"Overlong form in a skipped member", "{\"x\":\"\xC0\x80\"}", true},
        AgreeTermsCase{"Overlong three bytes in a name", "{\"\xE0\x80\xAF\":1}", true},
        AgreeTermsCase{"Encoded surrogate in a skipped member", "{\"x\":\"\xED\xA0\x80\"}", true},
        AgreeTermsCase{"Beyond U+10FFFF in a skipped member", "{\"x\":\"\xF4\x90\x80\x80\"}", true},
        AgreeTermsCase{"Lead byte F5", "{\"x\":\"\xF5\x80\x80\x80\"}", true},
        AgreeTermsCase{"Lone continuation byte", "{\"x\":\"\x80\"}", true},
        AgreeTermsCase{"Sequence cut by the quote", "{\"x\":\"\xE2\x82\"}", true},
        AgreeTermsCase{"Sequence cut by the end", "{\"x\":1}\xE2\x82", true},
        AgreeTermsCase{"Escape at the end", "{\"x\":\"\\", true},
        AgreeTermsCase{"Short unicode escape at the end", "{\"x\":\"\\u12", true},
        AgreeTermsCase{"Short unicode escape", R"({"x":"\u12"})", true},
        AgreeTermsCase{"Short low surrogate escape", R"({"x":"\ud800\udc0"})", true},
        AgreeTermsCase{"Number without integer part", R"({"x":.5})", true},
        AgreeTermsCase{"Number with empty fraction", R"({"x":1.})", true},
        AgreeTermsCase{"Number with plus", R"({"x":+1})", true},
        AgreeTermsCase{"Number with signed empty exponent", R"({"x":1e+})", true},
        AgreeTermsCase{"Form feed as a blank", "{\f}", true},
        AgreeTermsCase{"Vertical tab as a blank", "{}\v", true},
        AgreeTermsCase{"No-break space as a blank", "\xC2\xA0{}", true},
        AgreeTermsCase{"Line separator as a blank", "{\"x\":1\xE2\x80\xA8}", true},
        AgreeTermsCase{"Cut short", R"({"PlayerKey":"x")", true},
        AgreeTermsCase{"Depth 65", "{\"x\":" + Nested(64) + "}", true},
        AgreeTermsCase{"Depth 10,000", "{\"x\":" + Nested(10'000) + "}", true},
        AgreeTermsCase{"Depth 10,000 unclosed", std::string(10'000, '['), true},
        AgreeTermsCase{"Depth 100,000 unclosed in a member", "{\"x\":" + std::string(100'000, '['), true},
        AgreeTermsCase{"Depth 10,000 of objects", [] {
                         std::string text;
                         for (int i = 0; i < 10'000; ++i) text += "{\"a\":";
                         return text + "1" + std::string(10'000, '}');
                       }(), true}),
    [](const auto& instance) {
      std::string name;
      for (char c : std::string(instance.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(JsonModelReaderTest, BooleansAreStrict) {
  const auto push = JsonModelReader::Read<Push>(R"({"PlayerKey":"p","IsPushAgree":true,"IsNightPushAgree":false})");
  ASSERT_TRUE(push);
  EXPECT_TRUE(push->IsPushAgree);
  EXPECT_FALSE(push->IsNightPushAgree);
  for (const char* text : {R"({"IsPushAgree":"true"})", R"({"IsPushAgree":1})", R"({"IsPushAgree":null})",
                           R"({"IsPushAgree":True})"}) {
    EXPECT_THROW(JsonModelReader::Read<Push>(text), JsonReadException) << text;
  }
}

TEST(JsonModelReaderTest, EveryMemberOfAModelIsReadByItsOwnName) {
  const auto device = JsonModelReader::Read<UserDevice>(
      R"({"FCMToken":"6","AccessSecret":"5","AccessToken":"4","DeviceID":"3","Channel":"2","UserAgent":"1"})");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->UserAgent, "1");
  EXPECT_EQ(device->Channel, "2");
  EXPECT_EQ(device->DeviceID, "3");
  EXPECT_EQ(device->AccessToken, "4");
  EXPECT_EQ(device->AccessSecret, "5");
  EXPECT_EQ(device->FCMToken, "6");
}

}  // namespace
}  // namespace VantorServer::Api
