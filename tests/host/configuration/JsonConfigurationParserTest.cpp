/*
 * Checks how JSON text is flattened into configuration entries and how unusable text is refused.
 * Two helpers carry most of the work: Parse returns the entries as a plain list, and Failure
 * returns the message of the FormatException together with that of its cause. Two tables of cases
 * feed them, one of accepted texts with their entries and one of refused texts with their
 * messages. Separate tests cover lookup by key, the place named in a syntax error, NUL bytes and
 * the nesting limit.
 */
#include "host/configuration/JsonConfigurationParser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/Exception.h"
#include "host/FormatException.h"

namespace VantorServer {
namespace {

using namespace std::string_literals;
using Entries = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Copies the entries into a vector, so that the comparison is exact in spelling and order; lookup
// in Data ignores letter case.
Entries Parse(std::string_view text) {
  const ConfigurationProvider::Data data = JsonConfigurationParser::Parse(text);
  return Entries(data.begin(), data.end());
}

// The message of the FormatException that Parse throws, and that of its cause if any.
std::pair<std::string, std::string> Failure(std::string_view text) {
  try {
    JsonConfigurationParser::Parse(text);
  } catch (const FormatException& e) {
    std::string cause;
    // The message of an exception_ptr is reached by throwing it again; a null one must not be
    // rethrown, so cause then stays empty.
    if (e.InnerException()) {
      try {
        std::rethrow_exception(e.InnerException());
      } catch (const std::exception& inner) {
        cause = inner.what();
      }
    }
    return {e.what(), cause};
  }
  // ADD_FAILURE is used because FAIL returns without a value and does not compile in a function
  // that returns a pair. The empty texts then fail the caller's comparison too.
  ADD_FAILURE() << "no failure for: " << text;
  return {};
}

// Expected lists the entries in key order and not in file order; nullopt stands for a key without
// a value.
struct ValueCase {
  std::string Json;
  Entries Expected;
};
// Shows the text escaped in the test output, as a case may hold control characters or several
// lines.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << testing::PrintToString(c.Json); }

class JsonValueTest : public testing::TestWithParam<ValueCase> {};

TEST_P(JsonValueTest, StoresEveryLeafUnderItsPath) { EXPECT_EQ(Parse(GetParam().Json), GetParam().Expected); }

// Literals become text: true gives "True" and null an empty text, while an empty object gives
// nullopt. Array elements take their index as a segment, so in "arr": [10, "x", [true, null]] the
// null is stored as "arr:2:1". A parent with children gets no entry of its own:
// "ConnectionStrings" is absent from its result. A name that contains colons is stored unchanged,
// and an empty name inside "e" gives the key "e:".
INSTANTIATE_TEST_SUITE_P(
    Values, JsonValueTest,
    testing::Values(
        ValueCase{R"({})", {}},
        ValueCase{R"({"APIListenPort": 3000})", {{"APIListenPort", "3000"}}},
        // Numbers keep exactly the characters of the file.
        ValueCase{R"({"a": 1.50, "b": -0, "c": 1E+5, "d": 12345678901234567890123, "e": 0.1e-2})",
                  {{"a", "1.50"}, {"b", "-0"}, {"c", "1E+5"}, {"d", "12345678901234567890123"}, {"e", "0.1e-2"}}},
        // Also beyond the range of a double: only a typed read converts them.
        ValueCase{R"({"big": 1e400, "neg": -1E+400, "tiny": 1e-400, "exp": 2e99999999999, "frac": 1.7976931348623157e309})",
                  {{"big", "1e400"}, {"exp", "2e99999999999"}, {"frac", "1.7976931348623157e309"},
                   {"neg", "-1E+400"}, {"tiny", "1e-400"}}},
        ValueCase{"{\"digits\": " + std::string(400, '9') + ", \"neg\": -" + std::string(400, '1') + ".5}",
                  {{"digits", std::string(400, '9')}, {"neg", "-" + std::string(400, '1') + ".5"}}},
        // Numbers beside strings and comments that look like numbers.
        ValueCase{"{\"s\": \"1e400 \\\" -2\", /* 3e999 */ \"n\": [1e999,-0.0e-0,//4\n 5]}",
                  {{"n:0", "1e999"}, {"n:1", "-0.0e-0"}, {"n:2", "5"}, {"s", "1e400 \" -2"}}},
        ValueCase{R"({"t": true, "f": false, "n": null, "s": "", "q": "3000"})",
                  {{"f", "False"}, {"n", ""}, {"q", "3000"}, {"s", ""}, {"t", "True"}}},
        ValueCase{R"({"s": "tab\t quote\" slash\/ \u00e9 \ud83d\ude00 nul\u0000end"})",
                  {{"s", "tab\t quote\" slash/ \xC3\xA9 \xF0\x9F\x98\x80 nul\0end"s}}},
        ValueCase{R"({"ConnectionStrings": {"redis": "localhost:6379", "qx_user_db": "Server=x"}})",
                  {{"ConnectionStrings:qx_user_db", "Server=x"}, {"ConnectionStrings:redis", "localhost:6379"}}},
        ValueCase{R"({"arr": [10, "x", [true, null], {"k": 1}]})",
                  {{"arr:0", "10"}, {"arr:1", "x"}, {"arr:2:0", "True"}, {"arr:2:1", ""}, {"arr:3:k", "1"}}},
        // Empty objects and arrays make their key exist without a value.
        ValueCase{R"({"o": {}, "a": [], "n": {"inner": {}}, "x": [[]]})",
                  {{"a", std::nullopt}, {"n:inner", std::nullopt}, {"o", std::nullopt}, {"x:0", std::nullopt}}},
        // The same member name in different objects is no duplicate.
        ValueCase{R"({"arr": [{"a": 1}, {"A": 2}], "o": {"a": 3}, "a": 4})",
                  {{"a", "4"}, {"arr:0:a", "1"}, {"arr:1:A", "2"}, {"o:a", "3"}}},
        // Letter case is folded beyond ASCII as well.
        ValueCase{"{\"\u00c9t\u00c9\": {\"\u03a3\": 1}, \"stra\u00dfe\": 2, \"STRASSE\": 3}",
                  {{"STRASSE", "3"}, {"stra\xC3\x9F" "e", "2"}, {"\xC3\x89t\xC3\x89:\xCE\xA3", "1"}}},        ValueCase{R"({"": 1, "e": {"": 2}, "colon:in:name": 3})",
                  {{"", "1"}, {"colon:in:name", "3"}, {"e:", "2"}}},
        ValueCase{"// leading comment\n{ /* block */ \"a\": 1, // after\n \"b\": [1, 2,], }\n/* trailing */",
                  {{"a", "1"}, {"b:0", "1"}, {"b:1", "2"}}},
        ValueCase{"\xEF\xBB\xBF{\"bom\": \"yes\"}", {{"bom", "yes"}}},
        ValueCase{" \r\n\t{\"ws\":1} \r\n\t", {{"ws", "1"}}}));

TEST(JsonConfigurationParserTest, KeysAreFoundInAnyLetterCase) {
  const ConfigurationProvider::Data data = JsonConfigurationParser::Parse(R"({"LogsPath": "/var/log/x"})");
  // Ends the test if the key is missing, as the next line would otherwise read through the end
  // iterator. The entry found keeps the spelling of the file.
  ASSERT_EQ(data.count("logspath"), 1u);
  EXPECT_EQ(data.find("LOGSPATH")->first, "LogsPath");
}

struct FailureCase {
  const char* Json;
  const char* Message;
};
// Wrapped in a string, since a char pointer would be printed with its address, which may differ
// between runs.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << testing::PrintToString(std::string(c.Json)); }

class JsonFailureTest : public testing::TestWithParam<FailureCase> {};

// Compares the outer message alone; the reader's own complaint is looked at in a test of its own.
TEST_P(JsonFailureTest, RefusesWithTheExactMessage) { EXPECT_EQ(Failure(GetParam().Json).first, GetParam().Message); }

// A duplicate is reported with its full path in the spelling of the second occurrence, so "S"
// followed by "s" names "s", and the "PORT" inside it is not mentioned. With "a", "b", "a", "b"
// the first repetition is reported, which is "a". The array in "a": [1] stores the key "a:0",
// which then collides with a member literally named "a:0".
INSTANTIATE_TEST_SUITE_P(
    Refusals, JsonFailureTest,
    testing::Values(
        FailureCase{R"([1, 2])", "Top-level JSON element must be an object. Instead, 'Array' was found."},
        FailureCase{R"([])", "Top-level JSON element must be an object. Instead, 'Array' was found."},
        FailureCase{R"("text")", "Top-level JSON element must be an object. Instead, 'String' was found."},
        FailureCase{R"(3000)", "Top-level JSON element must be an object. Instead, 'Number' was found."},
        FailureCase{R"(true)", "Top-level JSON element must be an object. Instead, 'True' was found."},
        FailureCase{R"(false)", "Top-level JSON element must be an object. Instead, 'False' was found."},
        FailureCase{R"(null)", "Top-level JSON element must be an object. Instead, 'Null' was found."},
        FailureCase{R"({"a": 1, "a": 2})", "A duplicate key 'a' was found."},
        FailureCase{R"({"LogsPath": "x", "logspath": "y"})", "A duplicate key 'logspath' was found."},
        FailureCase{R"({"S": {"Port": 1}, "s": {"PORT": 2}})", "A duplicate key 's' was found."},
        // A member named twice is refused whatever the two values are.
        FailureCase{R"({"a": {"b": 1}, "a": {"c": 2}})", "A duplicate key 'a' was found."},
        FailureCase{R"({"a": 1, "a": {"b": 2}})", "A duplicate key 'a' was found."},
        FailureCase{R"({"a": {}, "a": {}})", "A duplicate key 'a' was found."},
        FailureCase{R"({"a": [1], "A": [2, 3]})", "A duplicate key 'A' was found."},
        FailureCase{R"({"a": [], "a": {}})", "A duplicate key 'a' was found."},
        FailureCase{R"({"a": {"x": 1}, "A": {"y": 2}})", "A duplicate key 'A' was found."},
        FailureCase{R"({"o": {"arr": [{"k": 1, "K": {}}]}})", "A duplicate key 'o:arr:0:K' was found."},
        FailureCase{R"({"a": 1, "a": 1})", "A duplicate key 'a' was found."},
        // Also beyond ASCII: "\u00c9" is "\u00e9" in upper case, "\u212a" the Kelvin sign.
        FailureCase{"{\"\u00e9t\u00e9\": 1, \"\u00c9T\u00c9\": 2}", "A duplicate key '\xC3\x89T\xC3\x89' was found."},
        FailureCase{"{\"\u03c3\": 1, \"\u03c2\": 2}", "A duplicate key '\xCF\x82' was found."},
        FailureCase{"{\"kelvin\": 1, \"\u212aelvin\": 2}", "A duplicate key '\xE2\x84\xAA" "elvin' was found."},
        FailureCase{R"({"a": {}, "A": 1})", "A duplicate key 'A' was found."},
        FailureCase{R"({"a": 1, "a": []})", "A duplicate key 'a' was found."},
        FailureCase{R"({"a": 1, "b": 1, "a": 2, "b": 2})", "A duplicate key 'a' was found."},
        FailureCase{R"({"a": [1], "a:0": 2})", "A duplicate key 'a:0' was found."},
        // A text that is not JSON is reported as such before anything else is looked at.
        FailureCase{R"({"a": 1, "a": 2)", "Could not parse the JSON file."},
        FailureCase{R"([1, 2)", "Could not parse the JSON file."},
        FailureCase{"", "Could not parse the JSON file."},
        FailureCase{"   // only a comment", "Could not parse the JSON file."},
        FailureCase{R"({"a": 1} {"b": 2})", "Could not parse the JSON file."},
        FailureCase{R"({"a": 01})", "Could not parse the JSON file."},
        FailureCase{R"({"a": .5})", "Could not parse the JSON file."},
        FailureCase{R"({"a": 1.})", "Could not parse the JSON file."},
        FailureCase{R"({"a": 1.e5})", "Could not parse the JSON file."},
        FailureCase{R"({"a": 1e})", "Could not parse the JSON file."},
        FailureCase{R"({"a": 1e+})", "Could not parse the JSON file."},
        FailureCase{R"({"a": -})", "Could not parse the JSON file."},
        FailureCase{R"({"a": +1})", "Could not parse the JSON file."},
        FailureCase{R"({"a": 1e400x})", "Could not parse the JSON file."},
        FailureCase{R"({"a": -01})", "Could not parse the JSON file."},
        FailureCase{R"({"a": 1 2})", "Could not parse the JSON file."},
        FailureCase{R"({"a": NaN})", "Could not parse the JSON file."},
        FailureCase{R"({"a": 'single'})", "Could not parse the JSON file."},
        FailureCase{R"({a: 1})", "Could not parse the JSON file."},
        FailureCase{R"({"a": [,]})", "Could not parse the JSON file."},
        FailureCase{R"({,})", "Could not parse the JSON file."},
        FailureCase{R"({"a": 1,,})", "Could not parse the JSON file."},
        FailureCase{"{\"a\": \"raw\nline\"}", "Could not parse the JSON file."},
        FailureCase{"{\"a\": \"\xC3\x28\"}", "Could not parse the JSON file."},
        FailureCase{"{\"a\": 1 /* open comment", "Could not parse the JSON file."},
        FailureCase{R"({"a": "\ud800"})", "Could not parse the JSON file."}));

TEST(JsonConfigurationParserTest, NotJsonCarriesTheReadersComplaintWithItsPlace) {
  // The place counts lines and positions from 1: "b" is the third character of the third line.
  const auto [message, cause] = Failure("{\n  \"a\": 1,\n  b\n}");
  EXPECT_EQ(message, "Could not parse the JSON file.");
  EXPECT_EQ(cause, "Missing a name for object member. (line 3, position 3)");
}

TEST(JsonConfigurationParserTest, NulByteOutsideAStringIsNotTheEndOfTheText) {
  // The length is passed explicitly, since a string_view made from the literal alone would end at
  // the first NUL.
  EXPECT_EQ(Failure(std::string_view("{\"a\": 1}\0{\"b\"", 14)).first, "Could not parse the JSON file.");
  // Nine bytes: seven up to the digit, the NUL and the closing brace. Were the NUL skipped like a
  // blank, this would be a valid object.
  EXPECT_EQ(Failure(std::string_view("{\"a\": 1\0}", 9)).first, "Could not parse the JSON file.");
}

TEST(JsonConfigurationParserTest, NestingIsLimitedInsteadOfExhaustingTheStack) {
  auto nested = [](int depth) {
    // The object is the first level, so depth - 1 arrays follow: nested(3) is {"a":[[1]]}.
    return "{\"a\":" + std::string(depth - 1, '[') + "1" + std::string(depth - 1, ']') + "}";
  };
  // The deepest text allowed, one object and 63 arrays, leaves a single value.
  EXPECT_EQ(Parse(nested(JsonConfigurationParser::kMaxDepth)).size(), 1u);
  const auto [message, cause] = Failure(nested(JsonConfigurationParser::kMaxDepth + 1));
  EXPECT_EQ(message, "Could not parse the JSON file.");
  // rfind from position 0 tests that the text begins this way; more may follow the sentence.
  EXPECT_EQ(cause.rfind("The maximum nesting depth of 64 was exceeded.", 0), 0u) << cause;
  // Far deeper than any stack would take, also under a top level that is not an object.
  EXPECT_EQ(Failure(std::string(1'000'000, '[')).first, "Could not parse the JSON file.");
  // What counts here is that the parser returns with an exception; a recursion of a million levels
  // would end the process instead.
  EXPECT_EQ(Failure("{\"a\":" + std::string(1'000'000, '{')).first, "Could not parse the JSON file.");
}

}  // namespace
}  // namespace VantorServer
