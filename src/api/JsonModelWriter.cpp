/*
 * Turns text into a quoted JSON string made of ASCII only. A table built at compile time sorts the
 * 256 byte values into three classes, and WriteString uses it to copy runs of plain bytes in one
 * append, stopping only where a byte needs work. ASCII bytes that need an escape go through a
 * switch; the others are decoded to a code point and written as one or two UTF-16 units.
 */
#include "api/JsonModelWriter.h"

#include "host/Utf8Text.h"

namespace VantorServer::Api {

namespace {

// What each byte needs: 0 written as it is, 1 an escape of its own, 2 the lead of a UTF-8
// sequence (or a stray byte).
constexpr std::array<std::uint8_t, 256> MakeByteClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (c < 0x20 || c == 0x7F) classes[c] = 1;
    else if (c >= 0x80) classes[c] = 2;
  }
  for (unsigned char c : std::string_view("\\\"&'+<>`")) classes[c] = 1;
  return classes;
}
constexpr std::array<std::uint8_t, 256> kByteClasses = MakeByteClasses();

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendUnicodeEscape(std::string& out, std::uint32_t unit) {
  const char escape[6] = {'\\', 'u', kHexDigits[(unit >> 12) & 0xF], kHexDigits[(unit >> 8) & 0xF],
                          kHexDigits[(unit >> 4) & 0xF], kHexDigits[unit & 0xF]};
  out.append(escape, sizeof escape);
}

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    default: AppendUnicodeEscape(out, c); return;
  }
}

}  // namespace

void JsonModelWriter::WriteString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t run = at;
    while (run < text.size() && kByteClasses[static_cast<unsigned char>(text[run])] == 0) ++run;
    out.append(text.data() + at, run - at);
    at = run;
    if (at == text.size()) break;
    const auto c = static_cast<unsigned char>(text[at]);
    if (kByteClasses[c] == 1) {
      AppendAsciiEscape(out, c);
      ++at;
      continue;
    }
    char32_t codePoint = 0;
    const std::size_t length = Utf8Text::Decode(text, at, codePoint);
    // A zero length means nothing decodes here. Stepping over one byte keeps the loop moving and
    // retries from the next byte.
    if (length == 0) {
      AppendUnicodeEscape(out, 0xFFFD);
      ++at;
    } else if (codePoint <= 0xFFFF) {
      AppendUnicodeEscape(out, codePoint);
      at += length;
    } else {
      const std::uint32_t offset = codePoint - 0x10000;
      AppendUnicodeEscape(out, 0xD800 + (offset >> 10));
      AppendUnicodeEscape(out, 0xDC00 + (offset & 0x3FF));
      at += length;
    }
  }
  out.push_back('"');
}

}  // namespace VantorServer::Api
