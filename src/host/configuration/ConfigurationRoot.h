// A configuration made of an ordered list of sources: a key's value comes from the last
// source that has one, and the child keys of a key are those of all sources together.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/configuration/Configuration.h"
#include "host/configuration/IConfigurationProvider.h"

namespace VantorServer {

class ConfigurationRoot : public IConfigurationRoot {
 public:
  explicit ConfigurationRoot(std::vector<std::shared_ptr<const IConfigurationProvider>> providers);

  std::optional<std::string> Get(std::string_view key) const override;
  // Each child once, in the letter case of the earliest source that has it, numbers in
  // numeric order ("0", "1", "2", "10") before names in case-insensitive order.
  std::vector<std::string> GetChildKeys(std::string_view key) const override;

  const std::vector<std::shared_ptr<const IConfigurationProvider>>& Providers() const { return providers_; }

 private:
  std::vector<std::shared_ptr<const IConfigurationProvider>> providers_;
};

}  // namespace VantorServer
