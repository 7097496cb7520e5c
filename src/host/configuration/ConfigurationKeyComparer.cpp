#include "host/configuration/ConfigurationKeyComparer.h"

#include <algorithm>

namespace VantorServer {
namespace {

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDecimal(std::string_view segment) {
  return !segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal texts of any length by value: leading zeros dropped, then the longer is larger.
int CompareDecimal(std::string_view left, std::string_view right) {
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
    return result != 0 ? result : ConfigurationKeyComparer::CompareIgnoreCase(left, right);
  }
  if (leftDecimal) return -1;
  if (rightDecimal) return 1;
  return ConfigurationKeyComparer::CompareIgnoreCase(left, right);
}

}  // namespace

int ConfigurationKeyComparer::CompareIgnoreCase(std::string_view left, std::string_view right) {
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto a = static_cast<unsigned char>(Fold(left[i]));
    const auto b = static_cast<unsigned char>(Fold(right[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

bool ConfigurationKeyComparer::EqualsIgnoreCase(std::string_view left, std::string_view right) {
  return left.size() == right.size() && CompareIgnoreCase(left, right) == 0;
}

bool ConfigurationKeyComparer::StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && CompareIgnoreCase(text.substr(0, prefix.size()), prefix) == 0;
}

int ConfigurationKeyComparer::Compare(std::string_view left, std::string_view right) {
  for (;;) {
    const std::size_t leftEnd = left.find(':');
    const std::size_t rightEnd = right.find(':');
    const int result = CompareSegment(left.substr(0, leftEnd), right.substr(0, rightEnd));
    if (result != 0) return result;
    if (leftEnd == std::string_view::npos || rightEnd == std::string_view::npos) {
      if (leftEnd == rightEnd) return 0;
      return leftEnd == std::string_view::npos ? -1 : 1;
    }
    left.remove_prefix(leftEnd + 1);
    right.remove_prefix(rightEnd + 1);
  }
}

}  // namespace VantorServer
