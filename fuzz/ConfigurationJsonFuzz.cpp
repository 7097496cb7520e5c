// The settings file reader: any text is a key table or a FormatException, with no other
// failure; a table read once reads the same from the file's text with a byte-order mark.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "host/FormatException.h"
#include "host/configuration/JsonConfigurationParser.h"

using namespace VantorServer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto keys = JsonConfigurationParser::Parse(text);
    if (text.starts_with("\xEF\xBB\xBF")) return 0;
    const auto marked = JsonConfigurationParser::Parse("\xEF\xBB\xBF" + std::string(text));
    Fuzz::Check(marked == keys, "a byte-order mark changes nothing");
  } catch (const FormatException&) {
  }
  return 0;
}
