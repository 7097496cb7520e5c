// A configuration root holding a few fixed keys, for tests and benchmarks that install it as
// ProgramState::Config instead of reading config.json and the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/configuration/Configuration.h"
#include "host/configuration/ConfigurationKeyComparer.h"

namespace VantorServer::Testing {

class FixedConfiguration : public IConfigurationRoot {
 public:
  explicit FixedConfiguration(std::vector<std::pair<std::string, std::string>> values) : values_(std::move(values)) {}
  std::optional<std::string> Get(std::string_view key) const override {
    for (const auto& [name, value] : values_) {
      if (ConfigurationKeyComparer::EqualsIgnoreCase(name, key)) return value;
    }
    return std::nullopt;
  }
  std::vector<std::string> GetChildKeys(std::string_view) const override { return {}; }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace VantorServer::Testing
