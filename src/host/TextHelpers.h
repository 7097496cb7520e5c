// Small text helpers for the protocol words, option names and values that every layer reads.
// The case folds touch only 'A'..'Z' and 'a'..'z': a byte beyond ASCII is part of a UTF-8
// letter and is compared as it is, and no locale takes part. The three trims differ in what
// they take for a blank, because the texts they serve do: HTTP allows only spaces and tabs
// around a value, while option strings may arrive with line breaks or any C white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace VantorServer {

constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

constexpr char ToUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

inline std::string ToLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ToLowerAscii(c);
  return lower;
}

inline std::string ToUpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = ToUpperAscii(c);
  return upper;
}

constexpr bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

constexpr bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix) {
  return prefix.size() <= text.size() && EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

constexpr bool EndsWithIgnoreAsciiCase(std::string_view text, std::string_view suffix) {
  return suffix.size() <= text.size() && EqualsIgnoreAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

constexpr bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

constexpr bool IsSpaceTabOrLineBreak(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// 0 to 15 for a hexadecimal digit of either case, -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What C's isspace takes in the "C" locale: space, \t, \n, \v, \f and \r.
constexpr bool IsAsciiWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

namespace TextDetail {

template <class IsBlank>
constexpr std::string_view TrimWhere(std::string_view text, IsBlank isBlank) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace TextDetail

// HTTP's optional white space around a field value or parameter.
constexpr std::string_view TrimSpacesAndTabs(std::string_view text) {
  return TextDetail::TrimWhere(text, IsSpaceOrTab);
}

constexpr std::string_view TrimSpacesTabsAndLineBreaks(std::string_view text) {
  return TextDetail::TrimWhere(text, IsSpaceTabOrLineBreak);
}

constexpr std::string_view TrimAsciiWhiteSpace(std::string_view text) {
  return TextDetail::TrimWhere(text, IsAsciiWhiteSpace);
}

}  // namespace VantorServer
