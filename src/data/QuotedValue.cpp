/*
 * One scan copies characters up to the first quote that is not doubled.
 */
#include "data/QuotedValue.h"

namespace VantorServer {

std::optional<std::string> ReadQuotedValue(std::string_view text, std::size_t& at) {
  const char quote = text[at];
  std::string value;
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] != quote) {
      value += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == quote) {
      value += quote;
      // Skips the pair's second quote: 'it''s' from 0 gives it's and leaves `at` at 7.
      ++i;
    } else {
      at = i + 1;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace VantorServer
