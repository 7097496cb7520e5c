/*
 * Reads typed values out of configurations built from JSON text and checks results, defaults and
 * failures. A text is parsed into a provider, the provider is wrapped in a root, and GetValue
 * looks up a key and converts the text found there. Three outcomes are kept apart: a value that
 * converts, a key without a value, which gives the type's default, and a value that doesn't
 * convert, which throws a ConfigurationException carrying the cause. Parameterized suites run the
 * same checks over lists of JSON values, for the plain and the optional form of each type.
 */
#include "host/configuration/BindingExtensions.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include "host/ArgumentException.h"
#include "host/configuration/ConfigurationException.h"
#include "host/configuration/ConfigurationProvider.h"
#include "host/configuration/ConfigurationRoot.h"
#include "host/Exception.h"
#include "host/FormatException.h"
#include "host/configuration/JsonConfigurationParser.h"

namespace VantorServer {
namespace {

// A configuration root as "config.json" with this text would give.
std::shared_ptr<ConfigurationRoot> Root(std::string_view json) {
  return std::make_shared<ConfigurationRoot>(std::vector<std::shared_ptr<const IConfigurationProvider>>{
      std::make_shared<ConfigurationProvider>(JsonConfigurationParser::Parse(json))});
}

// The value is inserted as raw JSON, so a caller who wants a string has to supply the quotes; 3000
// and "3000" are different inputs. The key isn't escaped.
std::string Member(const std::string& key, const std::string& jsonValue) { return "{\"" + key + "\": " + jsonValue + "}"; }

// The conversion failure thrown by `read`, checked for its cause; returns its message.
template <class Read>
std::string ConversionFailure(Read read, const std::type_info& causeType) {
  // An exception of another type isn't caught here and fails the calling test by itself.
  try {
    read();
  } catch (const ConfigurationException& e) {
    EXPECT_TRUE(e.InnerException()) << "the conversion error is attached as cause";
    try {
      // Rethrowing is the way to reach the object behind an exception_ptr. It is caught by
      // reference, so typeid sees its real class; the comparison is exact, and a class derived
      // from the expected one would fail.
      std::rethrow_exception(e.InnerException());
    } catch (const std::exception& cause) {
      EXPECT_EQ(typeid(cause), causeType) << ExceptionFullText(e);
    }
    return e.what();
  }
  // Reached only when read returned without throwing; the empty result then fails the caller's
  // comparison of the message too.
  ADD_FAILURE() << "no conversion failure";
  return {};
}

// One JSON value, a bare number or a quoted string, and the integer it must give.
struct IntCase {
  const char* JsonValue;
  int Expected;
};
// GoogleTest finds this overload by argument type and shows the JSON text in place of the raw
// bytes of the struct.
void PrintTo(const IntCase& c, std::ostream* os) { *os << c.JsonValue; }

class IntReadTest : public testing::TestWithParam<IntCase> {};

TEST_P(IntReadTest, Converts) {
  const auto root = Root(Member("APIListenPort", GetParam().JsonValue));
  EXPECT_EQ(BindingExtensions::GetValue<int>(root.get(), "APIListenPort"), GetParam().Expected);
  // The optional form is also called with a reference to the root instead of a pointer, so both
  // ways to pass the configuration are covered.
  EXPECT_EQ(BindingExtensions::GetValue<std::optional<int>>(*root, "APIListenPort"), GetParam().Expected);
}

// Blanks around the number, a sign and leading zeros are accepted. The last row has far more
// digits than INT_MAX but the same value, so a range check must go by the value and not by the
// length.
INSTANTIATE_TEST_SUITE_P(Texts, IntReadTest,
                         testing::Values(IntCase{"3000", 3000}, IntCase{R"("3000")", 3000}, IntCase{R"(" 3000 ")", 3000},
                                         IntCase{R"("\t\r\n\u000b\f3000 ")", 3000}, IntCase{R"("+3000")", 3000},
                                         IntCase{R"("-3000")", -3000}, IntCase{R"("0003000")", 3000},
                                         IntCase{R"("-0")", 0}, IntCase{"70000", 70000},
                                         IntCase{"2147483647", INT_MAX}, IntCase{"-2147483648", INT_MIN},
                                         IntCase{R"("00000000000000000000002147483647")", INT_MAX}));

// OutOfRange chooses the expected cause: OverflowException for a well-formed integer that doesn't
// fit, FormatException for any other bad text.
struct BadIntCase {
  const char* JsonValue;
  bool OutOfRange;
};
void PrintTo(const BadIntCase& c, std::ostream* os) { *os << c.JsonValue; }

class BadIntReadTest : public testing::TestWithParam<BadIntCase> {};

TEST_P(BadIntReadTest, FailsNamingTheKeyAndSystemInt32) {
  const auto root = Root(Member("APIListenPort", GetParam().JsonValue));
  const std::type_info& cause = GetParam().OutOfRange ? typeid(OverflowException) : typeid(FormatException);
  // The optional form must give this same message, naming the underlying type without a hint that
  // it is nullable.
  const std::string expected = "Failed to convert configuration value at 'APIListenPort' to type 'System.Int32'.";
  EXPECT_EQ(ConversionFailure([&] { BindingExtensions::GetValue<int>(root.get(), "APIListenPort"); }, cause), expected);
  EXPECT_EQ(
      ConversionFailure([&] { BindingExtensions::GetValue<std::optional<int>>(root.get(), "APIListenPort"); }, cause),
      expected);
}

// A number of 400 digits is valid JSON; only its conversion fails.
const std::string kFourHundredDigits(400, '9');

// 2147483648 is one above INT_MAX and so out of range, while 1e400 is a format error because an
// exponent isn't integer syntax at all. JSON null counts as empty text and fails likewise. A NUL,
// a no-break space or a digit from another script is rejected. The long row stores only a pointer
// into kFourHundredDigits, so that string has to live as long as the test cases.
INSTANTIATE_TEST_SUITE_P(
    Texts, BadIntReadTest,
    testing::Values(BadIntCase{"3.0", false}, BadIntCase{R"("3.0")", false}, BadIntCase{R"("3,000")", false},
                    BadIntCase{R"("")", false}, BadIntCase{"null", false}, BadIntCase{R"("   ")", false},
                    BadIntCase{"3e3", false}, BadIntCase{R"("0x10")", false}, BadIntCase{R"("+")", false},
                    BadIntCase{R"("- 1")", false}, BadIntCase{R"("+-1")", false}, BadIntCase{R"("1 2")", false},
                    BadIntCase{"true", false}, BadIntCase{R"("\u0663")", false}, BadIntCase{R"("3000\u0000")", false},
                    BadIntCase{R"("\u00a03000")", false}, BadIntCase{"2147483648", true},
                    BadIntCase{"-2147483649", true}, BadIntCase{"99999999999999999999999", true},
                    BadIntCase{kFourHundredDigits.c_str(), true}, BadIntCase{"1e400", false},
                    BadIntCase{"-1E+400", false}));

TEST(BindingExtensionsTest, BadTextIsAFormatErrorEvenWhenItsDigitsOverflow) {
  // The eleven nines already exceed an int before the x is reached, so the parser may report an
  // overflow only after it has seen the whole text. The second argument is just the key named in
  // the message.
  EXPECT_EQ(ConversionFailure([] { BindingExtensions::ParseInt("99999999999x", "k"); }, typeid(FormatException)),
            "Failed to convert configuration value at 'k' to type 'System.Int32'.");
}

// One JSON value, a literal or a quoted string, and the boolean it must give.
struct BoolCase {
  const char* JsonValue;
  bool Expected;
};
void PrintTo(const BoolCase& c, std::ostream* os) { *os << c.JsonValue; }

class BoolReadTest : public testing::TestWithParam<BoolCase> {};

TEST_P(BoolReadTest, Converts) {
  const auto root = Root(Member("APIUseTls", GetParam().JsonValue));
  EXPECT_EQ(BindingExtensions::GetValue<bool>(root.get(), "APIUseTls"), GetParam().Expected);
  EXPECT_EQ(BindingExtensions::GetValue<std::optional<bool>>(root.get(), "APIUseTls"), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, BoolReadTest,
                         testing::Values(BoolCase{"true", true}, BoolCase{"false", false}, BoolCase{R"("TRUE")", true},
                                         BoolCase{R"("fAlSe")", false}, BoolCase{R"(" true ")", true},
                                         BoolCase{R"("\t\r\nfalse\n")", false}, BoolCase{R"("\u0000true\u0000")", true},
                                         BoolCase{R"("\u00a0\u3000True\u2028")", true}));

class BadBoolReadTest : public testing::TestWithParam<const char*> {};

TEST_P(BadBoolReadTest, FailsNamingTheKeyAndSystemBoolean) {
  const auto root = Root(Member("APIUseTls", GetParam()));
  // As with integers, the plain and the optional form share one message.
  const std::string expected = "Failed to convert configuration value at 'APIUseTls' to type 'System.Boolean'.";
  EXPECT_EQ(ConversionFailure([&] { BindingExtensions::GetValue<bool>(root.get(), "APIUseTls"); }, typeid(FormatException)),
            expected);
  EXPECT_EQ(ConversionFailure([&] { BindingExtensions::GetValue<std::optional<bool>>(root.get(), "APIUseTls"); },
                              typeid(FormatException)),
            expected);
}

// Only the words true and false count; 1, 0, yes and on are errors. U+200B, the zero width space,
// isn't trimmed, so it spoils the word behind it.
INSTANTIATE_TEST_SUITE_P(Texts, BadBoolReadTest,
                         testing::Values(R"("1")", R"("0")", R"("yes")", R"("on")", R"("")", "null", "1",
                                         R"("t rue")", R"("truee")", R"("\u200btrue")", "1e400"));

TEST(BindingExtensionsTest, NumbersBeyondADoubleAreReadAsTheirText) {
  // Both numbers have to keep their source text: 1e400 is too large for a double, and 400 digits
  // are far more than one can hold exactly.
  const auto root = Root(R"({"Huge": 1e400, "Long": )" + kFourHundredDigits + "}");
  EXPECT_EQ(BindingExtensions::GetValue<std::optional<std::string>>(root.get(), "Huge"), "1e400");
  EXPECT_EQ(BindingExtensions::GetValue<std::optional<std::string>>(root.get(), "long"), kFourHundredDigits);
}

TEST(BindingExtensionsTest, AbsentKeysAndGroupsGiveTheDefault) {
  const auto root = Root(R"({"Group": {"Child": "1"}, "Empty": {}, "Text": "x"})");
  // A missing key, a section that has only children and an empty object all count as having no
  // value, so nothing is converted and nothing can fail.
  for (const char* key : {"Missing", "Group", "Empty"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(BindingExtensions::GetValue<std::optional<std::string>>(root.get(), key), std::nullopt);
    EXPECT_EQ(BindingExtensions::GetValue<int>(root.get(), key), 0);
    EXPECT_EQ(BindingExtensions::GetValue<std::optional<int>>(root.get(), key), std::nullopt);
    EXPECT_FALSE(BindingExtensions::GetValue<bool>(root.get(), key));
    EXPECT_EQ(BindingExtensions::GetValue<std::optional<bool>>(root.get(), key), std::nullopt);
    // The core reports absence as nullopt even for the plain Int32; the 0 seen above for
    // GetValue<int> stands for that nullopt.
    EXPECT_EQ(BindingExtensions::GetValueCore(root.get(), BindingExtensions::ValueType::Int32, key), std::nullopt);
  }
  // A colon steps into a section, and each part of the path is matched without regard to case.
  EXPECT_EQ(BindingExtensions::GetValue<int>(root.get(), "group:child"), 1);
  EXPECT_EQ(BindingExtensions::GetValue<std::optional<std::string>>(root.get(), "TEXT"), "x");
}

TEST(BindingExtensionsTest, EmptyTextAndNullAreValuesNotAbsence) {
  const auto root = Root(R"({"LogsPath": "", "Other": null})");
  EXPECT_EQ(BindingExtensions::GetValue<std::optional<std::string>>(root.get(), "LogsPath"), "");
  EXPECT_EQ(BindingExtensions::GetValue<std::optional<std::string>>(root.get(), "logspath"), "");
  // JSON null gives an empty string, not nullopt; a reader can't tell it from "" but can tell both
  // from a missing key.
  EXPECT_EQ(BindingExtensions::GetValue<std::optional<std::string>>(root.get(), "Other"), "");
}

TEST(BindingExtensionsTest, FailureNamesTheKeyAsTheReaderWroteIt) {
  const auto root = Root(R"({"Server": {"Port": "x"}})");
  // The stored path is Server:Port, but the message repeats the spelling that was asked for.
  EXPECT_EQ(ConversionFailure([&] { BindingExtensions::GetValue<int>(root.get(), "server:PORT"); }, typeid(FormatException)),
            "Failed to convert configuration value at 'server:PORT' to type 'System.Int32'.");
}

TEST(BindingExtensionsTest, FullTextOfTheFailureShowsItsCause) {
  const auto root = Root(R"({"APIListenPort": "3,000"})");
  try {
    BindingExtensions::GetValue<int>(root.get(), "APIListenPort");
    FAIL() << "no failure";
  } catch (const ConfigurationException& e) {
    const std::string text = ExceptionFullText(e);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
    // wording of the inner message is left open.
    EXPECT_EQ(text.rfind("VantorServer.ConfigurationException: Failed to convert configuration value at "
                         "'APIListenPort' to type 'System.Int32'. ---> VantorServer.FormatException: ",
                         0),
              0u)
        << text;
  }
}

TEST(BindingExtensionsTest, NullConfigurationIsAnArgumentErrorNamingIt) {
  try {
    // The cast selects the pointer form of GetValue; an empty shared_ptr is tried below and must
    // fail in the same way.
    BindingExtensions::GetValue<int>(static_cast<const IConfiguration*>(nullptr), "APIListenPort");
    FAIL() << "no failure";
  } catch (const ArgumentNullException& e) {
    EXPECT_EQ(e.ParamName(), "configuration");
    EXPECT_STREQ(e.what(), "Value cannot be null. (Parameter 'configuration')");
  }
  EXPECT_THROW(
      BindingExtensions::GetValueCore(nullptr, BindingExtensions::ValueType::String, "x"), ArgumentNullException);
  EXPECT_THROW(BindingExtensions::GetValue<bool>(std::shared_ptr<const IConfiguration>(), "x"), ArgumentNullException);
}

TEST(BindingExtensionsTest, CoreConvertsByTheRequestedType) {
  const auto root = Root(R"({"n": "42", "b": "true"})");
  using T = BindingExtensions::ValueType;
  using V = BindingExtensions::Value;
  // The same stored text "42" comes back as a string or as a number, depending only on the
  // requested type.
  EXPECT_EQ(BindingExtensions::GetValueCore(root.get(), T::String, "n"), V(std::string("42")));
  EXPECT_EQ(BindingExtensions::GetValueCore(root.get(), T::Int32, "n"), V(42));
  // A nullable type gives the same kind of Value as its plain one; the two differ only in how
  // absence is passed on to the caller.
  EXPECT_EQ(BindingExtensions::GetValueCore(root.get(), T::NullableInt32, "n"), V(42));
  EXPECT_EQ(BindingExtensions::GetValueCore(root.get(), T::Boolean, "b"), V(true));
  EXPECT_EQ(BindingExtensions::GetValueCore(root.get(), T::NullableBoolean, "b"), V(true));
}

}  // namespace
}  // namespace VantorServer
