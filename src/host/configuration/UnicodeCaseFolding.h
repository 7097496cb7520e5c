// Simple case folding of Unicode code points (one code point to one), so that configuration
// keys in any script compare without regard to letter case ("É" and "é" are one letter).
#pragma once

#include <cstddef>
#include <string_view>

#include "host/TextHelpers.h"

namespace VantorServer {

class UnicodeCaseFolding {
 public:
  // A value above every code point; `DecodeUtf8` gives kInvalidByte + the byte for a byte
  // that does not start a well-formed sequence, so that such texts still order consistently.
  static constexpr char32_t kInvalidByte = 0x110000;

  // The folded form of a code point: "A" to "a", "É" to "é", "Σ" and "ς" to "σ", the
  // Kelvin sign to "k". Letters whose folding is more than one code point ("ß") stay as
  // they are.
  static char32_t Fold(char32_t codePoint) {
    if (codePoint < 0x80) return static_cast<char32_t>(ToLowerAscii(static_cast<char>(codePoint)));
    return FoldBeyondAscii(codePoint);
  }

  // The code point that starts at `text[at]`; advances `at` past it. `at` must be inside
  // the text.
  static char32_t DecodeUtf8(std::string_view text, std::size_t& at);

 private:
  static char32_t FoldBeyondAscii(char32_t codePoint);
};

}  // namespace VantorServer
