// Turns the text of a JSON settings file into configuration keys: members become keys under
// their parent, array elements keys named by their index, every value its text.
#pragma once

#include <string_view>

#include "host/configuration/ConfigurationProvider.h"

namespace VantorServer {

class JsonConfigurationParser {
 public:
  // Objects and arrays nested deeper than this are refused, so that a hostile file cannot
  // exhaust the stack of the recursive reader.
  static constexpr int kMaxDepth = 64;

  // `text` is UTF-8, optionally with a byte-order mark; comments and trailing commas are
  // allowed. Throws FormatException when the text is not JSON ("Could not parse the JSON
  // file.", with the reader's complaint as its cause), when the top level is not an object,
  // or when a key occurs twice, compared without regard to letter case.
  static ConfigurationProvider::Data Parse(std::string_view text);
};

}  // namespace VantorServer
