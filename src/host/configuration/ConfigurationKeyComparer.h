// How configuration keys compare: without regard to letter case everywhere, and, when child
// keys are listed, segment by segment with numbers in numeric order ("2" before "10").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace VantorServer {

class ConfigurationKeyComparer {
 public:
  // UTF-8 texts compared code point by code point after simple Unicode case folding
  // ("LogsPath" and "logspath", "É" and "é" are equal); a byte that is no well-formed UTF-8
  // compares as itself, after every code point.
  static int CompareIgnoreCase(std::string_view left, std::string_view right);
  static bool EqualsIgnoreCase(std::string_view left, std::string_view right);
  // When `text` starts with `prefix` (ignoring case), the length in bytes of that start of
  // `text`, which may differ from the prefix's own length; else none.
  static std::optional<std::size_t> MatchPrefixIgnoreCase(std::string_view text, std::string_view prefix);

  // The listing order: each ":"-separated segment in turn; two decimal segments by value,
  // a decimal segment before any other, else case-insensitive.
  static int Compare(std::string_view left, std::string_view right);

  // Ordering for maps and sets keyed by configuration keys.
  struct Less {
    using is_transparent = void;
    bool operator()(std::string_view left, std::string_view right) const { return CompareIgnoreCase(left, right) < 0; }
  };
};

}  // namespace VantorServer
