/*
 * Orders and matches configuration keys without regard to case. CompareIgnoreCase walks bytes
 * while both sides are ASCII and hands the rest to CompareFoldedCodePoints at the first byte that
 * is not; EqualsIgnoreCase and the segment comparison build on it. Compare adds the numeric order
 * for listings, segment by segment. The two orders differ, "10" coming before "2" in
 * CompareIgnoreCase and after it in Compare, so a container sorted by one cannot be searched by
 * the other.
 */
#include "host/configuration/ConfigurationKeyComparer.h"

#include <algorithm>

#include "host/TextHelpers.h"
#include "host/configuration/UnicodeCaseFolding.h"

namespace VantorServer {
namespace {

bool IsDecimal(std::string_view segment) {
  return !segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal texts of any length by value: leading zeros dropped, then the longer is larger.
int CompareDecimal(std::string_view left, std::string_view right) {
  // For a text of zeros alone the search gives npos, and min then drops it whole: "0" and "000"
  // both become empty and equal.
  left.remove_prefix(std::min(left.find_first_not_of('0'), left.size()));
  right.remove_prefix(std::min(right.find_first_not_of('0'), right.size()));
  if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
  const int result = left.compare(right);
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

int CompareSegment(std::string_view left, std::string_view right) {
  const bool leftDecimal = IsDecimal(left);
  const bool rightDecimal = IsDecimal(right);
  if (leftDecimal && rightDecimal) {
    const int result = CompareDecimal(left, right);
    // Equal values with different spelling still get an order, so "01" comes before "1".
    return result != 0 ? result : ConfigurationKeyComparer::CompareIgnoreCase(left, right);
  }
  // An empty segment or one such as "2a" is not decimal, so it comes after "10".
  if (leftDecimal) return -1;
  if (rightDecimal) return 1;
  return ConfigurationKeyComparer::CompareIgnoreCase(left, right);
}

// Letter by letter; folded letters may differ in length ("K", the Kelvin sign, is three
// bytes, "k" one).
[[gnu::noinline, gnu::cold]] int CompareFoldedCodePoints(std::string_view left, std::string_view right) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < left.size() && j < right.size()) {
    const char32_t a = UnicodeCaseFolding::Fold(UnicodeCaseFolding::DecodeUtf8(left, i));
    const char32_t b = UnicodeCaseFolding::Fold(UnicodeCaseFolding::DecodeUtf8(right, j));
    if (a != b) return a < b ? -1 : 1;
  }
  if (i == left.size() && j == right.size()) return 0;
  // The text that ended first matches the start of the other and comes first.
  return i == left.size() ? -1 : 1;
}

}  // namespace

int ConfigurationKeyComparer::CompareIgnoreCase(std::string_view left, std::string_view right) {
  // Nearly every key is ASCII: one byte is one letter, folded without a look-up, until the
  // first byte beyond ASCII.
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto a = static_cast<unsigned char>(left[i]);
    const auto b = static_cast<unsigned char>(right[i]);
    // The bytes before i are ASCII in both texts, so i starts a code point in each.
    if ((a | b) >= 0x80) return CompareFoldedCodePoints(left.substr(i), right.substr(i));
    const auto foldedA = static_cast<unsigned char>(ToLowerAscii(left[i]));
    const auto foldedB = static_cast<unsigned char>(ToLowerAscii(right[i]));
    if (foldedA != foldedB) return foldedA < foldedB ? -1 : 1;
  }
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

bool ConfigurationKeyComparer::EqualsIgnoreCase(std::string_view left, std::string_view right) {
  return CompareIgnoreCase(left, right) == 0;
}

std::optional<std::size_t> ConfigurationKeyComparer::MatchPrefixIgnoreCase(std::string_view text,
                                                                          std::string_view prefix) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (j < prefix.size()) {
    if (i == text.size()) return std::nullopt;
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(prefix[j]);
    if ((a | b) < 0x80) {
      if (ToLowerAscii(text[i]) != ToLowerAscii(prefix[j])) return std::nullopt;
      ++i;
      ++j;
      continue;
    }
    if (UnicodeCaseFolding::Fold(UnicodeCaseFolding::DecodeUtf8(text, i)) !=
        UnicodeCaseFolding::Fold(UnicodeCaseFolding::DecodeUtf8(prefix, j))) {
      return std::nullopt;
    }
  }
  // The offset in text, not in prefix: a Kelvin sign matched against "k" gives 3, and an empty
  // prefix gives 0.
  return i;
}

int ConfigurationKeyComparer::Compare(std::string_view left, std::string_view right) {
  for (;;) {
    const std::size_t leftEnd = left.find(':');
    const std::size_t rightEnd = right.find(':');
    const int result = CompareSegment(left.substr(0, leftEnd), right.substr(0, rightEnd));
    if (result != 0) return result;
    if (leftEnd == std::string_view::npos || rightEnd == std::string_view::npos) {
      // At least one end is npos, so they are equal only when both are. Otherwise the key that
      // ends first is the parent and precedes its children: "a" before "a:b".
      if (leftEnd == rightEnd) return 0;
      return leftEnd == std::string_view::npos ? -1 : 1;
    }
    left.remove_prefix(leftEnd + 1);
    right.remove_prefix(rightEnd + 1);
  }
}

}  // namespace VantorServer
