/*
 * Folds code points beyond ASCII through a sorted table of runs, and reads code points one at a
 * time from UTF-8 text. The inline Fold in the header settles ASCII itself and passes the rest to
 * the table search here. The values that the decoder gives for malformed bytes lie above the last
 * run, so folding leaves them unchanged and they stay distinct from real characters.
 */
#include "host/configuration/UnicodeCaseFolding.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "host/Utf8Text.h"

namespace VantorServer {
namespace {

// Code points First, First + Stride, ... (Count of them) fold to themselves + Delta.
struct FoldRun {
  // The runs must stay in ascending order of First, because the lookup is a binary search, and
  // must not overlap or interleave, because only one run is tested for each code point.
  char32_t First;
  // Counts the code points that fold, not the span they cover: 24 of them from 0x100 with a stride
  // of 2 end at 0x12E.
  std::uint16_t Count;
  // 1 for a solid block of letters; 2 where capital and small letters alternate, so that the small
  // ones in between are skipped. It is used as a divisor and must not be 0.
  std::uint8_t Stride;
  // Signed, since some folded forms lie lower: 0x178 with -121 gives 0xFF. Several values, such as
  // -42280, do not fit in 16 bits.
  std::int32_t Delta;
};

// Unicode 14 simple case folding of every code point above ASCII that folds to another.
constexpr FoldRun kFoldRuns[] = {
    {0x000B5, 1, 1, 775},
    {0x000C0, 23, 1, 32},
    {0x000D8, 7, 1, 32},
    {0x00100, 24, 2, 1},
    {0x00132, 3, 2, 1},
    {0x00139, 8, 2, 1},
    {0x0014A, 23, 2, 1},
    {0x00178, 1, 1, -121},
    {0x00179, 3, 2, 1},
    {0x0017F, 1, 1, -268},
    {0x00181, 1, 1, 210},
    {0x00182, 2, 2, 1},
    {0x00186, 1, 1, 206},
    {0x00187, 1, 1, 1},
    {0x00189, 2, 1, 205},
    {0x0018B, 1, 1, 1},
    {0x0018E, 1, 1, 79},
    {0x0018F, 1, 1, 202},
    {0x00190, 1, 1, 203},
    {0x00191, 1, 1, 1},
    {0x00193, 1, 1, 205},
    {0x00194, 1, 1, 207},
    {0x00196, 1, 1, 211},
    {0x00197, 1, 1, 209},
    {0x00198, 1, 1, 1},
    {0x0019C, 1, 1, 211},
    {0x0019D, 1, 1, 213},
    {0x0019F, 1, 1, 214},
    {0x001A0, 3, 2, 1},
    {0x001A6, 1, 1, 218},
    {0x001A7, 1, 1, 1},
    {0x001A9, 1, 1, 218},
    {0x001AC, 1, 1, 1},
    {0x001AE, 1, 1, 218},
    {0x001AF, 1, 1, 1},
    {0x001B1, 2, 1, 217},
    {0x001B3, 2, 2, 1},
    {0x001B7, 1, 1, 219},
    {0x001B8, 1, 1, 1},
    {0x001BC, 1, 1, 1},
    {0x001C4, 1, 1, 2},
    {0x001C5, 1, 1, 1},
    {0x001C7, 1, 1, 2},
    {0x001C8, 1, 1, 1},
    {0x001CA, 1, 1, 2},
    {0x001CB, 9, 2, 1},
    {0x001DE, 9, 2, 1},
    {0x001F1, 1, 1, 2},
    {0x001F2, 2, 2, 1},
    {0x001F6, 1, 1, -97},
    {0x001F7, 1, 1, -56},
    {0x001F8, 20, 2, 1},
    {0x00220, 1, 1, -130},
    {0x00222, 9, 2, 1},
    {0x0023A, 1, 1, 10795},
    {0x0023B, 1, 1, 1},
    {0x0023D, 1, 1, -163},
    {0x0023E, 1, 1, 10792},
    {0x00241, 1, 1, 1},
    {0x00243, 1, 1, -195},
    {0x00244, 1, 1, 69},
    {0x00245, 1, 1, 71},
    {0x00246, 5, 2, 1},
    {0x00345, 1, 1, 116},
    {0x00370, 2, 2, 1},
    {0x00376, 1, 1, 1},
    {0x0037F, 1, 1, 116},
    {0x00386, 1, 1, 38},
    {0x00388, 3, 1, 37},
    {0x0038C, 1, 1, 64},
    {0x0038E, 2, 1, 63},
    {0x00391, 17, 1, 32},
    {0x003A3, 9, 1, 32},
    {0x003C2, 1, 1, 1},
    {0x003CF, 1, 1, 8},
    {0x003D0, 1, 1, -30},
    {0x003D1, 1, 1, -25},
    {0x003D5, 1, 1, -15},
    {0x003D6, 1, 1, -22},
    {0x003D8, 12, 2, 1},
    {0x003F0, 1, 1, -54},
    {0x003F1, 1, 1, -48},
    {0x003F4, 1, 1, -60},
    {0x003F5, 1, 1, -64},
    {0x003F7, 1, 1, 1},
    {0x003F9, 1, 1, -7},
    {0x003FA, 1, 1, 1},
    {0x003FD, 3, 1, -130},
    {0x00400, 16, 1, 80},
    {0x00410, 32, 1, 32},
    {0x00460, 17, 2, 1},
    {0x0048A, 27, 2, 1},
    {0x004C0, 1, 1, 15},
    {0x004C1, 7, 2, 1},
    {0x004D0, 48, 2, 1},
    {0x00531, 38, 1, 48},
    {0x010A0, 38, 1, 7264},
    {0x010C7, 1, 1, 7264},
    {0x010CD, 1, 1, 7264},
    {0x013F8, 6, 1, -8},
    {0x01C80, 1, 1, -6222},
    {0x01C81, 1, 1, -6221},
    {0x01C82, 1, 1, -6212},
    {0x01C83, 2, 1, -6210},
    {0x01C85, 1, 1, -6211},
    {0x01C86, 1, 1, -6204},
    {0x01C87, 1, 1, -6180},
    {0x01C88, 1, 1, 35267},
    {0x01C90, 43, 1, -3008},
    {0x01CBD, 3, 1, -3008},
    {0x01E00, 75, 2, 1},
    {0x01E9B, 1, 1, -58},
    {0x01E9E, 1, 1, -7615},
    {0x01EA0, 48, 2, 1},
    {0x01F08, 8, 1, -8},
    {0x01F18, 6, 1, -8},
    {0x01F28, 8, 1, -8},
    {0x01F38, 8, 1, -8},
    {0x01F48, 6, 1, -8},
    {0x01F59, 4, 2, -8},
    {0x01F68, 8, 1, -8},
    {0x01F88, 8, 1, -8},
    {0x01F98, 8, 1, -8},
    {0x01FA8, 8, 1, -8},
    {0x01FB8, 2, 1, -8},
    {0x01FBA, 2, 1, -74},
    {0x01FBC, 1, 1, -9},
    {0x01FBE, 1, 1, -7173},
    {0x01FC8, 4, 1, -86},
    {0x01FCC, 1, 1, -9},
    {0x01FD8, 2, 1, -8},
    {0x01FDA, 2, 1, -100},
    {0x01FE8, 2, 1, -8},
    {0x01FEA, 2, 1, -112},
    {0x01FEC, 1, 1, -7},
    {0x01FF8, 2, 1, -128},
    {0x01FFA, 2, 1, -126},
    {0x01FFC, 1, 1, -9},
    {0x02126, 1, 1, -7517},
    {0x0212A, 1, 1, -8383},
    {0x0212B, 1, 1, -8262},
    {0x02132, 1, 1, 28},
    {0x02160, 16, 1, 16},
    {0x02183, 1, 1, 1},
    {0x024B6, 26, 1, 26},
    {0x02C00, 48, 1, 48},
    {0x02C60, 1, 1, 1},
    {0x02C62, 1, 1, -10743},
    {0x02C63, 1, 1, -3814},
    {0x02C64, 1, 1, -10727},
    {0x02C67, 3, 2, 1},
    {0x02C6D, 1, 1, -10780},
    {0x02C6E, 1, 1, -10749},
    {0x02C6F, 1, 1, -10783},
    {0x02C70, 1, 1, -10782},
    {0x02C72, 1, 1, 1},
    {0x02C75, 1, 1, 1},
    {0x02C7E, 2, 1, -10815},
    {0x02C80, 50, 2, 1},
    {0x02CEB, 2, 2, 1},
    {0x02CF2, 1, 1, 1},
    {0x0A640, 23, 2, 1},
    {0x0A680, 14, 2, 1},
    {0x0A722, 7, 2, 1},
    {0x0A732, 31, 2, 1},
    {0x0A779, 2, 2, 1},
    {0x0A77D, 1, 1, -35332},
    {0x0A77E, 5, 2, 1},
    {0x0A78B, 1, 1, 1},
    {0x0A78D, 1, 1, -42280},
    {0x0A790, 2, 2, 1},
    {0x0A796, 10, 2, 1},
    {0x0A7AA, 1, 1, -42308},
    {0x0A7AB, 1, 1, -42319},
    {0x0A7AC, 1, 1, -42315},
    {0x0A7AD, 1, 1, -42305},
    {0x0A7AE, 1, 1, -42308},
    {0x0A7B0, 1, 1, -42258},
    {0x0A7B1, 1, 1, -42282},
    {0x0A7B2, 1, 1, -42261},
    {0x0A7B3, 1, 1, 928},
    {0x0A7B4, 8, 2, 1},
    {0x0A7C4, 1, 1, -48},
    {0x0A7C5, 1, 1, -42307},
    {0x0A7C6, 1, 1, -35384},
    {0x0A7C7, 2, 2, 1},
    {0x0A7D0, 1, 1, 1},
    {0x0A7D6, 2, 2, 1},
    {0x0A7F5, 1, 1, 1},
    {0x0AB70, 80, 1, -38864},
    {0x0FF21, 26, 1, 32},
    {0x10400, 40, 1, 40},
    {0x104B0, 36, 1, 40},
    {0x10570, 11, 1, 39},
    {0x1057C, 15, 1, 39},
    {0x1058C, 7, 1, 39},
    {0x10594, 2, 1, 39},
    {0x10C80, 51, 1, 64},
    {0x118A0, 32, 1, 32},
    {0x16E40, 32, 1, 32},
    {0x1E900, 34, 1, 34},
};

}  // namespace

// Finds the run that could hold the code point, then checks that it really does; a code point
// outside the runs is its own folded form. For 0xC9 the run at 0xC0 is found, the offset 9 is
// below its count of 23, and adding 32 gives 0xE9.
char32_t UnicodeCaseFolding::FoldBeyondAscii(char32_t codePoint) {
  // The last run that starts at or before the code point is the only one that may hold it.
  const FoldRun* after = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), codePoint,
                                          [](char32_t value, const FoldRun& run) { return value < run.First; });
  // Code points from 0x80 to 0xB4 come before the first run, where there is no previous entry to
  // step back to.
  if (after == std::begin(kFoldRuns)) return codePoint;
  const FoldRun& run = *std::prev(after);
  const char32_t offset = codePoint - run.First;
  // The remainder rejects the letters between the steps: 0x101 is at offset 1 in a run of stride 2
  // and stays as it is. The quotient rejects what lies in the gap after a run: 0xD7 is at offset
  // 23 from 0xC0, just past its 23 entries.
  if (offset % run.Stride != 0 || offset / run.Stride >= run.Count) return codePoint;
  // The sum is made in a signed type wide enough for both operands, so a negative Delta simply
  // subtracts: 0x1E9E with -7615 gives 0xDF.
  return static_cast<char32_t>(static_cast<std::int64_t>(codePoint) + run.Delta);
}

// Moves `at` forward on every path, malformed input included, so a loop that calls this until the
// end of the text finishes.
char32_t UnicodeCaseFolding::DecodeUtf8(std::string_view text, std::size_t& at) {
  // Plain char may be signed; without the cast a byte from 0x80 up could turn negative and pass
  // the ASCII test below.
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  char32_t codePoint = 0;
  // A length of 0 is taken to mean that no well-formed sequence starts here.
  const std::size_t length = Utf8Text::Decode(text, at, codePoint);
  if (length == 0) {
    // Only one byte is given up, so the next call tries again at the byte right after it and a
    // valid character there is not lost. A stray 0xFF becomes 0x1100FF, and different bad bytes
    // keep different values.
    ++at;
    return kInvalidByte + lead;
  }
  at += length;
  return codePoint;
}

}  // namespace VantorServer
