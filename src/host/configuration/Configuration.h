// Configuration views: a tree of case-insensitive, colon-separated keys holding texts,
// built from one or more sources, the later overriding the earlier.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VantorServer {

class IConfiguration {
 public:
  virtual ~IConfiguration() = default;
  // The value of the key (e.g. "ConnectionStrings:redis"); none when the key is absent or
  // only groups other keys. An empty text (JSON null, "") is a value.
  virtual std::optional<std::string> Get(std::string_view key) const = 0;
  // The names of the direct children of the key ("" for the top level), each once,
  // in the letter case of their first occurrence.
  virtual std::vector<std::string> GetChildKeys(std::string_view key) const = 0;
};

// The configuration built from "config.json" alone is registered under this type;
// the host's merged configuration under IConfiguration.
class IConfigurationRoot : public IConfiguration {};

// "ConnectionStrings:" + name, unconverted.
std::optional<std::string> GetConnectionString(const IConfiguration& configuration, std::string_view name);

}  // namespace VantorServer
