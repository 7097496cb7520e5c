#include "api/RequestBodyText.h"

#include <cstdint>

namespace VantorServer::Api {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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
      if (at + 1 < bytes.size()) {
        const std::uint32_t low = unitAt(at);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          at += 2;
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
      const auto byte = static_cast<unsigned char>(bytes[at + (bigEndian ? i : 3 - i)]);
      value = (value << 8) | byte;
    }
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) out.append(kReplacement);
    else AppendUtf8(out, value);
  }
  if (at < bytes.size()) out.append(kReplacement);
  return out;
}

}  // namespace

std::string RequestBodyText::FromUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Copy the longest valid stretch at once.
    std::size_t run = at;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes.data() + at, run - at);
    at = run;
    if (at == bytes.size()) break;

    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out.append(kReplacement);
      ++at;
      continue;
    }
    // The maximal subpart: as many bytes as still begin a valid sequence.
    std::size_t valid = 1;
    while (valid < length && at + valid < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[at + valid]);
      const unsigned char min = valid == 1 ? low : 0x80;
      const unsigned char max = valid == 1 ? high : 0xBF;
      if (next < min || next > max) break;
      ++valid;
    }
    if (valid == length) out.append(bytes.data() + at, length);
    else out.append(kReplacement);
    at += valid;
  }
  return out;
}

std::string RequestBodyText::Decode(std::string_view bytes) {
  const auto startsWith = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  using namespace std::string_view_literals;
  if (startsWith("\xEF\xBB\xBF"sv)) return FromUtf8(bytes.substr(3));
  if (startsWith("\xFF\xFE\x00\x00"sv)) return FromUtf32(bytes.substr(4), false);
  if (startsWith("\x00\x00\xFE\xFF"sv)) return FromUtf32(bytes.substr(4), true);
  if (startsWith("\xFF\xFE"sv)) return FromUtf16(bytes.substr(2), false);
  if (startsWith("\xFE\xFF"sv)) return FromUtf16(bytes.substr(2), true);
  return FromUtf8(bytes);
}

std::string_view RequestBodyText::Decode(std::string_view bytes, std::string& storage) {
  // Every byte-order mark starts with a byte above 0x7F, and so does every sequence to replace.
  bool ascii = true;
  for (const char c : bytes) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) return bytes;
  storage = Decode(bytes);
  return storage;
}

}  // namespace VantorServer::Api
