#include "data/mysql/ColumnName.h"

#include <cstdint>

#include "host/TextHelpers.h"

namespace VantorServer {
namespace {

// The white-space characters of Unicode (category Zs plus the line and paragraph
// separators and the ASCII/Latin-1 controls that count as white space).
bool IsUnicodeWhiteSpace(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length and code point of the UTF-8 sequence at `text[at]`; a malformed byte is a
// sequence of one byte that is no white space.
std::size_t Decode(std::string_view text, std::size_t at, std::uint32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) {
    codePoint = 0xFFFD;
    return 1;
  }
  codePoint = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      codePoint = 0xFFFD;
      return 1;
    }
    codePoint = (codePoint << 6) | (byte(at + i) & 0x3F);
  }
  return length;
}

}  // namespace

std::string NormaliseColumnName(std::string_view name) {
  std::string normalised;
  normalised.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    std::uint32_t codePoint = 0;
    const std::size_t length = Decode(name, at, codePoint);
    if (codePoint != '_' && !IsUnicodeWhiteSpace(codePoint)) {
      if (length == 1) {
        normalised += ToLowerAscii(name[at]);
      } else {
        normalised.append(name.substr(at, length));
      }
    }
    at += length;
  }
  return normalised;
}

}  // namespace VantorServer
