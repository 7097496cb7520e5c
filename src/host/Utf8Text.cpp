#include "host/Utf8Text.h"

#include <cstdint>
#include <cstring>

namespace VantorServer {
namespace {

// What a lead byte asks of the bytes after it: how many continuation bytes follow, and the
// range that the first of them must lie in (that range excludes overlong forms, surrogates
// and code points above U+10FFFF). A byte that cannot lead a sequence needs 0.
struct Lead {
  int Continuations;
  std::uint8_t FirstLow;
  std::uint8_t FirstHigh;
};

constexpr Lead LeadOf(std::uint8_t byte) noexcept {
  if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF};
  if (byte == 0xE0) return {2, 0xA0, 0xBF};
  if (byte == 0xED) return {2, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {2, 0x80, 0xBF};
  if (byte == 0xF0) return {3, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {3, 0x80, 0xBF};
  if (byte == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

// Reads one non-ASCII sequence at `at`; returns its length when it is well-formed, else
// stores in `subpart` how many bytes form its maximal subpart (at least 1) and returns 0.
std::size_t ReadSequence(const std::uint8_t* at, std::size_t available, std::size_t& subpart) noexcept {
  const Lead lead = LeadOf(at[0]);
  std::size_t length = 1;
  for (int k = 0; k < lead.Continuations; ++k) {
    const std::uint8_t low = k == 0 ? lead.FirstLow : 0x80;
    const std::uint8_t high = k == 0 ? lead.FirstHigh : 0xBF;
    if (length >= available || at[length] < low || at[length] > high) {
      subpart = length;
      return 0;
    }
    ++length;
  }
  if (lead.Continuations == 0) {
    subpart = 1;
    return 0;
  }
  return length;
}

}  // namespace

std::size_t Utf8Text::ValidPrefixLength(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t at = 0;
  while (at < size) {
    // Eight ASCII bytes at a time: the texts of this protocol are mostly ASCII.
    if (size - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + at, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        at += 8;
        continue;
      }
    }
    if (bytes[at] < 0x80) {
      ++at;
      continue;
    }
    std::size_t subpart = 0;
    const std::size_t length = ReadSequence(bytes + at, size - at, subpart);
    if (length == 0) return at;
    at += length;
  }
  return size;
}

std::size_t Utf8Text::Decode(std::string_view text, std::size_t at, char32_t& codePoint) noexcept {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data()) + at;
  if (bytes[0] < 0x80) {
    codePoint = bytes[0];
    return 1;
  }
  std::size_t subpart = 0;
  const std::size_t length = ReadSequence(bytes, text.size() - at, subpart);
  if (length == 0) return 0;
  // The lead byte keeps 7 - length bits, each continuation byte 6.
  char32_t value = bytes[0] & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (bytes[i] & 0x3F);
  codePoint = value;
  return length;
}

std::string Utf8Text::ReplaceInvalid(std::string_view text) {
  std::size_t at = ValidPrefixLength(text);
  std::string repaired(text.substr(0, at));
  if (at == text.size()) return repaired;
  // Each replacement is three bytes for at most one input byte; reserving for the worst
  // case avoids regrowing for texts that are all invalid.
  repaired.reserve(at + 3 * (text.size() - at));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  while (at < text.size()) {
    if (bytes[at] < 0x80) {
      repaired += text[at++];
      continue;
    }
    std::size_t subpart = 0;
    const std::size_t length = ReadSequence(bytes + at, text.size() - at, subpart);
    if (length != 0) {
      repaired.append(text.substr(at, length));
      at += length;
    } else {
      repaired.append(kReplacement);
      at += subpart;
    }
  }
  return repaired;
}

}  // namespace VantorServer
