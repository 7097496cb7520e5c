/*
 * Pins down small text functions that work on single bytes and know only ASCII. Case folding,
 * comparison, trimming and hex digits are checked with tables of chosen texts, and the functions
 * that take one character also with all 256 byte values. The expected results of those loops are
 * computed from the integer byte, so they don't depend on whether char is signed. The last test
 * covers the function object that rethrows a stored exception.
 */
#include "host/TextHelpers.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "host/RethrowFailure.h"

namespace VantorServer {
namespace {

using namespace std::string_view_literals;

// The neighbours of the letters ('@', '[', '`', '{') and bytes beyond ASCII that differ from
// each other by the same 0x20 as a letter's cases ("\xC9" and "\xE9" are 'É' and 'é' in
// Latin-1): only 'A'..'Z' and 'a'..'z' fold.
TEST(TextHelpersTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ToLowerAscii("AZaz@[`{09-_"sv), "azaz@[`{09-_");
  EXPECT_EQ(ToUpperAscii("AZaz@[`{09-_"sv), "AZAZ@[`{09-_");
  // C3 89 is 'É' in UTF-8; its bytes must come back unchanged, or folding would damage text that
  // isn't ASCII.
  EXPECT_EQ(ToLowerAscii("\xC9\xE9\xC3\x89\xFF"sv), "\xC9\xE9\xC3\x89\xFF");
  EXPECT_EQ(ToUpperAscii("\xC9\xE9\xC3\xA9\xFF"sv), "\xC9\xE9\xC3\xA9\xFF");
  EXPECT_EQ(ToLowerAscii(""sv), "");
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const bool upper = byte >= 'A' && byte <= 'Z';
    const bool lower = byte >= 'a' && byte <= 'z';
    // The cases lie 32 apart: 'A' is 65 and becomes 97, while '@' at 64 and '[' at 91 stay as they
    // are.
    EXPECT_EQ(ToLowerAscii(c), upper ? static_cast<char>(byte + 32) : c) << byte;
    EXPECT_EQ(ToUpperAscii(c), lower ? static_cast<char>(byte - 32) : c) << byte;
  }
}

TEST(TextHelpersTest, ComparesIgnoringAsciiCase) {
  // StartsWith and EndsWith ask whether Text begins or ends with Other, not the reverse. An empty
  // Other therefore matches any Text, while an empty Text matches only an empty Other.
  struct Case {
    std::string_view Text;
    std::string_view Other;
    bool Equal;
    bool StartsWith;
    bool EndsWith;
  };
  // The rows with \0 need the sv suffix: a view made from a plain literal would end at the first
  // NUL.
  const Case cases[] = {
      {"", "", true, true, true},
      {"Content-Length", "content-length", true, true, true},
      {"CONTENT-LENGTH", "Content-Length", true, true, true},
      {"Content-Length", "Content-Lengths", false, false, false},
      {"Content-Lengths", "Content-Length", false, true, false},
      {"X-Content-Length", "content-length", false, false, true},
      {"abc", "", false, true, true},
      {"", "abc", false, false, false},
      {"@", "`", false, false, false},
      {"[", "{", false, false, false},
      {"\xC9t\xC9", "\xE9T\xE9", false, false, false},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9", true, true, true},
      {"https://host:1", "https://", false, true, false},
      {"HTTPS://host:1", "https://", false, true, false},
      {"http://", "https://", false, false, false},
      {"Trace", "trace", true, true, true},
      {"a\0b"sv, "A\0B"sv, true, true, true},
      {"a\0b"sv, "A"sv, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.Text) + " / " + std::string(c.Other));
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.Text, c.Other), c.Equal);
    // Equality has to hold in both directions, so the swapped call shares the expectation.
    EXPECT_EQ(EqualsIgnoreAsciiCase(c.Other, c.Text), c.Equal);
    EXPECT_EQ(StartsWithIgnoreAsciiCase(c.Text, c.Other), c.StartsWith);
    EXPECT_EQ(EndsWithIgnoreAsciiCase(c.Text, c.Other), c.EndsWith);
  }
}

// Each trim takes its own set of blanks, and only from the ends.
TEST(TextHelpersTest, TrimsOnlyItsOwnBlanksFromTheEnds) {
  struct Case {
    std::string_view Text;
    std::string_view SpacesAndTabs;
    std::string_view SpacesTabsAndLineBreaks;
    std::string_view AsciiWhiteSpace;
  };
  // Literals such as "\xA0""a" are split because a hex escape takes every hex digit that follows,
  // and 'a' is one. The rows with \0 and \xA0 show that neither NUL nor the Latin-1 no-break space
  // counts as a blank.
  const Case cases[] = {
      {"", "", "", ""},
      {" \t ", "", "", ""},
      {" \t a b \t ", "a b", "a b", "a b"},
      {"a \t b", "a \t b", "a \t b", "a \t b"},
      {"\r\n a \r\n", "\r\n a \r\n", "a", "a"},
      {" \r\n", "\r\n", "", ""},
      {"\f\va\v\f", "\f\va\v\f", "\f\va\v\f", "a"},
      {" \f a \v ", "\f a \v", "\f a \v", "a"},
      {"\0a\0"sv, "\0a\0"sv, "\0a\0"sv, "\0a\0"sv},
      {" \xA0""a\xA0 ", "\xA0""a\xA0", "\xA0""a\xA0", "\xA0""a\xA0"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters, so a failing row can be told apart in the output.
    SCOPED_TRACE(testing::PrintToString(std::string(c.Text)));
    EXPECT_EQ(TrimSpacesAndTabs(c.Text), c.SpacesAndTabs);
    EXPECT_EQ(TrimSpacesTabsAndLineBreaks(c.Text), c.SpacesTabsAndLineBreaks);
    EXPECT_EQ(TrimAsciiWhiteSpace(c.Text), c.AsciiWhiteSpace);
  }
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    EXPECT_EQ(IsSpaceOrTab(c), byte == ' ' || byte == '\t') << byte;
    EXPECT_EQ(IsSpaceTabOrLineBreak(c), byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n') << byte;
    // '\t' to '\r' is the range 9 to 13: tab, line feed, vertical tab, form feed and carriage
    // return.
    EXPECT_EQ(IsAsciiWhiteSpace(c), byte == ' ' || (byte >= '\t' && byte <= '\r')) << byte;
  }
}

TEST(TextHelpersTest, ReadsHexDigitsOfEitherCase) {
  const std::string_view digits = "0123456789abcdef";
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    // The position in digits is the value itself: 'F' becomes 'f', found at 15, while 'g' isn't
    // found and must give -1.
    const std::size_t at = digits.find(ToLowerAscii(c));
    EXPECT_EQ(HexDigitValue(c), at == std::string_view::npos ? -1 : static_cast<int>(at)) << byte;
  }
}

TEST(TextHelpersTest, RethrowFailureRethrowsOnlyAFailure) {
  // A null exception_ptr stands for success, so the call has to return normally.
  EXPECT_NO_THROW(RethrowFailure()(nullptr));
  EXPECT_THROW(RethrowFailure()(std::make_exception_ptr(std::logic_error("fault"))), std::logic_error);
}

}  // namespace
}  // namespace VantorServer
