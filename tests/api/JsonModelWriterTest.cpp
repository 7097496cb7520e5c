// The answer models' JSON text, byte for byte: layout, member order, null for absent values,
// nested models, and the escaping of texts.
#include <gtest/gtest.h>

#include <string>

#include "api/ApiModels.h"
#include "api/JsonModelWriter.h"

namespace VantorServer::Api {
namespace {

// The whole string is compared, so a line break after the closing brace, or a bare \n between the
// lines, would fail this.
TEST(JsonModelWriterTest, DefaultResponseIsThreeLinesWithoutATrailingBreak) {
  EXPECT_EQ(JsonModelWriter::Write(DefaultResponse{"200"}), "{\r\n  \"Code\": \"200\"\r\n}");
}

TEST(JsonModelWriterTest, NestedModelOpensOnItsNamesLine) {
  // Outer and nested model both have a member written as Code. The indentation tells them apart:
  // two blanks for the outer members, four for the nested one, and the inner brace closes at two.
  const AuthPrivacyCountryResponse answer{"20141", Body{"80803"}};
  EXPECT_EQ(JsonModelWriter::Write(answer),
            "{\r\n  \"Code\": \"20141\",\r\n  \"Data\": {\r\n    \"Code\": \"80803\"\r\n  }\r\n}");
}

TEST(JsonModelWriterTest, AbsentTextsAndModelsAreNull) {
  // An absent member keeps its line and is written as null; it is neither left out nor turned into
  // "".
  EXPECT_EQ(JsonModelWriter::Write(AuthPrivacyResponse{}), "{\r\n  \"Code\": null,\r\n  \"Data\": null\r\n}");
  EXPECT_EQ(JsonModelWriter::Write(GuestRestoreResponse{"200", std::nullopt}),
            "{\r\n  \"Code\": \"200\",\r\n  \"DeviceID\": null\r\n}");
}

TEST(JsonModelWriterTest, IntegersAndBooleans) {
  // ZipCode is present but empty, the counterpart of an absent text: it must come out as "" and
  // not as null.
  const AuthPrivacyResponse answer{"200", PersonalData{"2000-01-01", "", 24}};
  EXPECT_EQ(JsonModelWriter::Write(answer),
            "{\r\n  \"Code\": \"200\",\r\n  \"Data\": {\r\n    \"Birth\": \"2000-01-01\",\r\n    \"ZipCode\": \"\",\r\n"
            "    \"Age\": 24\r\n  }\r\n}");
  // The literal 2147483648 does not fit a 32-bit int, so the smallest value is spelled as a
  // subtraction that stays within int.
  PersonalData negative{std::nullopt, std::nullopt, -2147483647 - 1};
  AuthPrivacyResponse withNegative{std::nullopt, negative};
  // The line break is part of the search, so the number must end there and, as the last member,
  // carry no comma.
  EXPECT_NE(JsonModelWriter::Write(withNegative).find("\"Age\": -2147483648\r\n"), std::string::npos);
}

TEST(JsonModelWriterTest, TheTwoCheckAnswersDifferOnlyInTheLanguageCodesPlace) {
  // Both models get the same values, so the two expected texts differ in order alone: LanguageCode
  // follows IsNightPushAgree in the first and precedes it in the second. The members left unset
  // show their defaults, null for texts and false for IsNightPushAgree.
  CheckAuthResponse check;
  check.Code = "200";
  check.IsPushAgree = true;
  check.LanguageCode = "en";
  LoginCheckResponse login;
  login.Code = "200";
  login.IsPushAgree = true;
  login.LanguageCode = "en";
  EXPECT_EQ(JsonModelWriter::Write(check),
            "{\r\n  \"Code\": \"200\",\r\n  \"PlayerKey\": null,\r\n  \"CSKey\": null,\r\n  \"TokenID\": null,\r\n"
            "  \"DeviceID\": null,\r\n  \"LinkID\": null,\r\n  \"IsPushAgree\": true,\r\n"
            "  \"IsNightPushAgree\": false,\r\n  \"LanguageCode\": \"en\",\r\n  \"AgreeTermsDT\": null\r\n}");
  EXPECT_EQ(JsonModelWriter::Write(login),
            "{\r\n  \"Code\": \"200\",\r\n  \"PlayerKey\": null,\r\n  \"CSKey\": null,\r\n  \"TokenID\": null,\r\n"
            "  \"DeviceID\": null,\r\n  \"LinkID\": null,\r\n  \"IsPushAgree\": true,\r\n"
            "  \"LanguageCode\": \"en\",\r\n  \"IsNightPushAgree\": false,\r\n  \"AgreeTermsDT\": null\r\n}");
}

struct EscapeCase {
  std::string text;
  std::string written;
};

class JsonStringEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringEscapeTest, WritesTheEscapedText) {
  std::string out;
  // WriteString adds the surrounding quotes itself, so the cases hold only what stands between
  // them.
  JsonModelWriter::WriteString(out, GetParam().text);
  EXPECT_EQ(out, "\"" + GetParam().written + "\"");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonStringEscapeTest,
    ::testing::Values(
        EscapeCase{"plain / and ? stay", "plain / and ? stay"},
        EscapeCase{R"({"ASIA1":false})", R"({\u0022ASIA1\u0022:false})"},
        EscapeCase{"<&+'>`", R"(\u003C\u0026\u002B\u0027\u003E\u0060)"},
        EscapeCase{"back\\slash", R"(back\\slash)"},
        EscapeCase{"\b\t\n\f\r", R"(\b\t\n\f\r)"},
        EscapeCase{std::string("\0\x01\x1F\x7F", 4), R"(\u0000\u0001\u001F\u007F)"},
        EscapeCase{"\xC3\xA9t\xC3\xA9", R"(\u00E9t\u00E9)"},                 // é, two bytes
        EscapeCase{"\xE2\x82\xAC", R"(\u20AC)"},                             // euro sign, three bytes
        EscapeCase{"\xF0\x9F\x98\x80", R"(\uD83D\uDE00)"},                   // beyond U+FFFF: a surrogate pair
        EscapeCase{"\xEF\xBF\xBF", R"(\uFFFF)"},
        EscapeCase{"a\xFF" "b", R"(a\uFFFDb)"},                              // not UTF-8
        EscapeCase{"\xED\xA0\x80", R"(\uFFFD\uFFFD\uFFFD)"},                 // an encoded surrogate
        EscapeCase{"\xC3", R"(\uFFFD)"},                                     // cut short
        EscapeCase{"", ""}));

}  // namespace
}  // namespace VantorServer::Api
