// Request bodies as text: the byte-order marks and their encodings, and invalid bytes as
// U+FFFD.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "api/RequestBodyText.h"

namespace VantorServer::Api {
namespace {

using namespace std::string_literals;

// U+FFFD takes three bytes in UTF-8, so replacing a single bad byte lengthens the text by two.
const std::string kReplacement = "\xEF\xBF\xBD";

// The name also becomes the last part of the test's name, so it must be unique and made of letters
// and digits only.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string text;
};
// A failing case is named by its name, not by its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class RequestBodyTextTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RequestBodyTextTest, Decodes) { EXPECT_EQ(RequestBodyText::Decode(GetParam().bytes), GetParam().text); }

// The form that copies only what it must gives the same text; ASCII comes back in place.
TEST_P(RequestBodyTextTest, DecodesIntoStorageOnlyWhenSomethingChanges) {
  // A reference and not a copy: the address of these bytes is compared with the result's below.
  const std::string& bytes = GetParam().bytes;
  // Must outlive the returned view, which may point into it.
  std::string storage;
  const std::string_view text = RequestBodyText::Decode(bytes, storage);
  EXPECT_EQ(text, GetParam().text);
  // Without the cast, a signed char would make bytes from 0x80 up negative, and they would pass as
  // ASCII.
  const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Checked in both directions. Valid UTF-8 beyond ASCII must come back at another address even
  // though its text is unchanged, and the empty body must give back its own pointer.
  EXPECT_EQ(text.data() == bytes.data(), ascii);
  if (ascii) {
    EXPECT_TRUE(storage.empty());
  }
}

// A sequence cut short counts as one error: E2 82 begins a valid three-byte character and gives
// one U+FFFD. Bytes that can begin nothing valid count singly, so C0 AF gives two. The UTF-32
// little-endian mark FF FE 00 00 starts with the UTF-16 one, so the longer mark has to win. In
// Utf16Pair, D83D and DE00 join to 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The s suffix keeps
// the NULs that would otherwise end the literal.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestBodyTextTest,
    ::testing::Values(
        DecodeCase{"Empty", "", ""},
        DecodeCase{"Ascii", "{\"a\":1}", "{\"a\":1}"},
        DecodeCase{"Utf8Kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        DecodeCase{"Utf8MarkSkipped", "\xEF\xBB\xBFnull", "null"},
        DecodeCase{"OnlyTheFirstMarkSkipped", "\xEF\xBB\xBF\xEF\xBB\xBF", "\xEF\xBB\xBF"},
        DecodeCase{"NulKept", "a\0b"s, "a\0b"s},
        DecodeCase{"StrayByte", "a\xFF" "b", "a" + kReplacement + "b"},
        DecodeCase{"LoneContinuation", "\x80", kReplacement},
        DecodeCase{"CutShortSequenceIsOne", "\xE2\x82", kReplacement},
        DecodeCase{"CutShortThenAscii", "\xE2\x82z", kReplacement + "z"},
        DecodeCase{"Overlong", "\xC0\xAF", kReplacement + kReplacement},
        DecodeCase{"EncodedSurrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
        DecodeCase{"BeyondUnicode", "\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
        DecodeCase{"Utf16LittleEndian", "\xFF\xFE{\0}\0\xE9\0"s, "{}\xC3\xA9"},
        DecodeCase{"Utf16BigEndian", "\xFE\xFF\0{\0}\x20\xAC"s, "{}\xE2\x82\xAC"},
        DecodeCase{"Utf16Pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
        DecodeCase{"Utf16LoneHigh", "\xFF\xFE\x3D\xD8x\0"s, kReplacement + "x"},
        DecodeCase{"Utf16LoneLow", "\xFF\xFE\x00\xDEx\0"s, kReplacement + "x"},
        DecodeCase{"Utf16OddByte", "\xFF\xFEx\0y"s, "x" + kReplacement},
        DecodeCase{"Utf32LittleEndian", "\xFF\xFE\0\0x\0\0\0\x00\xF6\x01\0"s, "x\xF0\x9F\x98\x80"},
        DecodeCase{"Utf32BigEndian", "\0\0\xFE\xFF\0\0\0x"s, "x"},
        DecodeCase{"Utf32BeyondUnicode", "\0\0\xFE\xFF\0\x11\0\0"s, kReplacement},
        DecodeCase{"Utf32Surrogate", "\0\0\xFE\xFF\0\0\xD8\0"s, kReplacement},
        DecodeCase{"Utf32CutShort", "\0\0\xFE\xFF\0\0"s, kReplacement}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(RequestBodyTextTest, LargeBodyKeepsEveryValidByte) {
  std::string body(10 * 1024 * 1024, 'a');
  // One bad byte deep inside 10,485,760 good ones: the result must be 10,485,762 bytes long, with
  // the replacement at the same offset.
  body[5'000'000] = '\xFF';
  const std::string text = RequestBodyText::Decode(body);
  EXPECT_EQ(text.size(), body.size() + 2);
  EXPECT_EQ(text.substr(5'000'000, 3), kReplacement);
}

}  // namespace
}  // namespace VantorServer::Api
