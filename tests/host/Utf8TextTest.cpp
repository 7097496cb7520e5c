/*
 * Checks UTF-8 validation and repair against one table of byte sequences written in hex. Each row
 * is run through the repair, the validity check and the search for the valid prefix, and the
 * expected answers of the last two are derived from the repaired text. The three functions are
 * thereby held to the same idea of what is invalid.
 */
#include "host/Utf8Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "protocol/HexBytes.h"

namespace VantorServer {
namespace {

using Testing::FromHexString;
using Testing::ToHex;

TEST(Utf8TextTest, ReplacesEachMaximalSubpartOfAnInvalidSequence) {
  struct Case {
    const char* Name;
    const char* Input;
    const char* Expected;  // R stands for the three bytes of U+FFFD
  };
  // One R stands for the longest piece that could still have begun a valid sequence: F1 80 80 cut
  // off by E1 gives one R. E0 80 BF gives three, because 80 may not follow E0 and so each byte
  // stands alone.
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "61 62 63", "61 62 63"},
      {"smallest and largest of each length", "C2 80 DF BF E0 A0 80 EF BF BF F0 90 80 80 F4 8F BF BF",
       "C2 80 DF BF E0 A0 80 EF BF BF F0 90 80 80 F4 8F BF BF"},
      {"beside the surrogates", "ED 9F BF EE 80 80", "ED 9F BF EE 80 80"},
      {"a lone continuation byte", "80", "R"},
      {"bytes that never lead", "C0 C1 F5 FF", "R R R R"},
      {"one per maximal subpart", "61 F1 80 80 E1 80 C2 62 80 63 80 BF 64", "61 R R R 62 R 63 R R 64"},
      {"overlong forms", "C0 AF E0 80 BF F0 81 82 41", "R R R R R R R R 41"},
      {"surrogates", "ED A0 80 ED BF BF ED AF 41", "R R R R R R R R 41"},
      {"above U+10FFFF", "F4 90 80 80 41", "R R R R 41"},
      {"other ill-formed", "F4 91 92 93 FF 41 80 BF 42", "R R R R R 41 R R 42"},
      {"truncated sequences", "E1 80 E2 F0 91 92 F1 BF 41", "R R R R 41"},
      {"truncated at the end", "61 62 E2 82", "61 62 R"},
      {"valid lead, ASCII after", "E2 41 42", "R 41 42"},
      // The scan takes eight ASCII bytes at a time: an invalid byte at every place of a word.
      {"invalid last byte of a word", "61 62 63 64 65 66 67 FF 68", "61 62 63 64 65 66 67 R 68"},
      {"invalid first byte of the second word", "61 62 63 64 65 66 67 68 FF 69", "61 62 63 64 65 66 67 68 R 69"},
      {"valid sequence across words", "61 62 63 64 65 66 E2 82 AC 67 68 69 6A 6B 6C 6D 6E 6F FE",
       "61 62 63 64 65 66 E2 82 AC 67 68 69 6A 6B 6C 6D 6E 6F R"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string expectedHex = c.Expected;
    // The search goes on from the replaced place; the inserted text holds no 'R', so the loop
    // ends.
    for (std::size_t at = expectedHex.find('R'); at != std::string::npos; at = expectedHex.find('R', at)) {
      expectedHex.replace(at, 1, "EF BF BD");
    }
    const std::string input = FromHexString(c.Input);
    const std::string expected = FromHexString(expectedHex);
    EXPECT_EQ(ToHex(Utf8Text::ReplaceInvalid(input)), ToHex(expected));
    EXPECT_EQ(Utf8Text::IsValid(input), input == expected);
    // The valid prefix ends at the first byte that the repair changed.
    const auto differs = std::mismatch(input.begin(), input.end(), expected.begin(), expected.end());
    // For 61 62 E2 82 the repaired text differs first at index 2, so the prefix length is 2. No
    // invalid piece in the table begins with EF; such a row would share its first byte with the
    // replacement and move the difference too far along.
    EXPECT_EQ(Utf8Text::ValidPrefixLength(input), static_cast<std::size_t>(differs.first - input.begin()));
  }
}

TEST(Utf8TextTest, ReplacementIsValid) {
  EXPECT_TRUE(Utf8Text::IsValid(Utf8Text::kReplacement));
  // Text that has been repaired may go through the repair again without changing.
  EXPECT_EQ(Utf8Text::ReplaceInvalid(Utf8Text::kReplacement), Utf8Text::kReplacement);
}

}  // namespace
}  // namespace VantorServer
