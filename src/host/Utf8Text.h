// Checks, decodes and repairs UTF-8 text that arrived from a peer: invalid byte sequences
// become U+FFFD, one per maximal subpart, as Unicode's recommended practice for decoders says.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace VantorServer {

class Utf8Text {
 public:
  // The replacement character U+FFFD, encoded.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

  // The length of the longest prefix that is well-formed UTF-8 (no surrogates, nothing
  // above U+10FFFF, no overlong forms): text.size() when the whole text is valid.
  static std::size_t ValidPrefixLength(std::string_view text) noexcept;

  static bool IsValid(std::string_view text) noexcept { return ValidPrefixLength(text) == text.size(); }

  // Decodes the sequence at text[at] (which must be inside the text): its length, with the
  // code point in `codePoint`, or 0 when it is not well-formed.
  static std::size_t Decode(std::string_view text, std::size_t at, char32_t& codePoint) noexcept;

  // The text with each maximal subpart of an ill-formed sequence (the longest start of a
  // well-formed sequence, or else one byte) replaced by U+FFFD; valid text comes back as it is.
  static std::string ReplaceInvalid(std::string_view text);
};

}  // namespace VantorServer
