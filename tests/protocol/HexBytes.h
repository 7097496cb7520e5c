// Byte strings written as hexadecimal text ("08 01 1A 03"), so that the expected encodings in
// the protocol tests read like the captures they come from.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace VantorServer::Testing {

// Pairs digits into bytes, high half first: "1A" gives 1 * 16 + 10 = 26. Spaces are skipped
// wherever they stand, even between the two digits of one byte, and empty text gives no bytes.
inline std::vector<std::uint8_t> FromHex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  // -1 means no half byte is waiting; 0 could not, being a digit itself.
  int high = -1;
  for (const char c : text) {
    if (c == ' ') continue;
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else throw std::invalid_argument("not a hex digit in " + std::string(text));
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits in " + std::string(text));
  return bytes;
}

inline std::string FromHexString(std::string_view text) {
  const auto bytes = FromHex(text);
  return std::string(bytes.begin(), bytes.end());
}

// Writes the one form that expected strings must match: capitals, single spaces between bytes,
// none at the ends.
inline std::string ToHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// Reads the characters as unsigned, so bytes from 0x80 up cannot become negative digit indexes.
inline std::string ToHex(std::string_view bytes) {
  return ToHex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace VantorServer::Testing
