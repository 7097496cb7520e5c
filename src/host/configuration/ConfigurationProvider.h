// A configuration source that holds its keys itself: a flat, case-insensitive map from the
// full key ("a:b:c") to its value, or to no value for an empty JSON object or array.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/configuration/ConfigurationKeyComparer.h"
#include "host/configuration/IConfigurationProvider.h"

namespace VantorServer {

class ConfigurationProvider : public IConfigurationProvider {
 public:
  using Data = std::map<std::string, std::optional<std::string>, ConfigurationKeyComparer::Less>;

  ConfigurationProvider() = default;
  explicit ConfigurationProvider(Data data) : data_(std::move(data)) {}

  std::optional<std::string> Get(std::string_view key) const override;
  void AppendChildKeys(std::string_view parentPath, std::vector<std::string>& keys) const override;

  // Replaces whatever the key held, keeping the key's first letter case.
  void Set(std::string_view key, std::optional<std::string> value);
  const Data& GetData() const { return data_; }

 private:
  Data data_;
};

}  // namespace VantorServer
