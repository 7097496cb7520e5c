/*
 * Converts request body bytes to UTF-8. The one-argument Decode compares the leading bytes with
 * the known marks, strips the one it finds and passes the rest to the matching converter. The
 * UTF-16 and UTF-32 converters assemble units in the given byte order, put a replacement character
 * in place of what is no valid code point, and encode the rest through AppendUtf8. The
 * two-argument Decode spares pure ASCII bodies that work.
 */
#include "api/RequestBodyText.h"

#include <cstdint>

#include "host/Utf8Text.h"

namespace VantorServer::Api {

namespace {

constexpr std::string_view kReplacement = Utf8Text::kReplacement;

// Does no checking of its own: callers pass neither surrogates nor values above 0x10FFFF. For
// example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

std::string FromUtf16(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size());
  const auto unitAt = [&](std::size_t at) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[at]);
    const auto b = static_cast<unsigned char>(bytes[at + 1]);
    return bigEndian ? (a << 8) | b : (b << 8) | a;
  };
  std::size_t at = 0;
  while (at + 1 < bytes.size()) {
    const std::uint32_t unit = unitAt(at);
    at += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs a low one right after it. If the next unit is something else, at
      // stays on it, so only the high half is replaced and that unit is read again by itself.
      if (at + 1 < bytes.size()) {
        const std::uint32_t low = unitAt(at);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          at += 2;
          // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      out.append(kReplacement);
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out.append(kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  if (at < bytes.size()) out.append(kReplacement);  // an odd byte at the end
  return out;
}

std::string FromUtf32(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  for (; at + 3 < bytes.size(); at += 4) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      // The most significant byte is taken first, so little-endian input is indexed backwards from
      // 3 to 0.
      const auto byte = static_cast<unsigned char>(bytes[at + (bigEndian ? i : 3 - i)]);
      value = (value << 8) | byte;
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) out.append(kReplacement);
    else AppendUtf8(out, value);
  }
  // One to three leftover bytes cannot form a unit and together become a single replacement.
  if (at < bytes.size()) out.append(kReplacement);
  return out;
}

}  // namespace

std::string RequestBodyText::FromUtf8(std::string_view bytes) { return Utf8Text::ReplaceInvalid(bytes); }

std::string RequestBodyText::Decode(std::string_view bytes) {
  const auto startsWith = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  using namespace std::string_view_literals;
  if (startsWith("\xEF\xBB\xBF"sv)) return FromUtf8(bytes.substr(3));
  // Must be tested before the UTF-16 mark FF FE, which is a prefix of this one. The sv suffix
  // keeps the zero bytes in the literal's length.
  if (startsWith("\xFF\xFE\x00\x00"sv)) return FromUtf32(bytes.substr(4), false);
  if (startsWith("\x00\x00\xFE\xFF"sv)) return FromUtf32(bytes.substr(4), true);
  if (startsWith("\xFF\xFE"sv)) return FromUtf16(bytes.substr(2), false);
  if (startsWith("\xFE\xFF"sv)) return FromUtf16(bytes.substr(2), true);
  return FromUtf8(bytes);
}

// The result points into either bytes or storage, so both must outlive it and stay unchanged while
// it is used. An empty body counts as ASCII and comes back as it is.
std::string_view RequestBodyText::Decode(std::string_view bytes, std::string& storage) {
  // Every byte-order mark holds a byte above 0x7F, and so does every sequence to replace.
  bool ascii = true;
  for (const char c : bytes) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) return bytes;
  storage = Decode(bytes);
  return storage;
}

}  // namespace VantorServer::Api
