// One source of a configuration (a JSON file, the environment, the command line, another
// configuration); a ConfigurationRoot asks its providers from the last to the first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VantorServer {

class IConfigurationProvider {
 public:
  virtual ~IConfigurationProvider() = default;
  // The key's value in this source; none when the source lacks the key or holds it only as
  // a group of other keys, so that an earlier source's value shows through.
  virtual std::optional<std::string> Get(std::string_view key) const = 0;
  // Appends the names of the direct children of `parentPath` ("" for the top level) that
  // this source knows, in any order and possibly repeated.
  virtual void AppendChildKeys(std::string_view parentPath, std::vector<std::string>& keys) const = 0;
};

}  // namespace VantorServer
