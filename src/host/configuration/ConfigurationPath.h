// Building and taking apart configuration keys: segments joined by ":"
// ("Logging:LogLevel:Default").
#pragma once

#include <string>
#include <string_view>

namespace VantorServer {

class ConfigurationPath {
 public:
  static constexpr std::string_view kKeyDelimiter = ":";

  // "" + "b" is "b"; "a" + "b" is "a:b".
  static std::string Combine(std::string_view parent, std::string_view key);
  // The last segment: "a:b:c" gives "c".
  static std::string_view GetSectionKey(std::string_view path);
  // All but the last segment: "a:b:c" gives "a:b", "a" gives "".
  static std::string_view GetParentPath(std::string_view path);
};

}  // namespace VantorServer
