// A configuration source that is a whole other configuration, so that "config.json"'s root
// can stand as the last, strongest source of the host's merged view.
#pragma once

#include <memory>

#include "host/configuration/Configuration.h"
#include "host/configuration/IConfigurationProvider.h"

namespace VantorServer {

class ChainedConfigurationProvider : public IConfigurationProvider {
 public:
  explicit ChainedConfigurationProvider(std::shared_ptr<const IConfiguration> configuration);

  std::optional<std::string> Get(std::string_view key) const override;
  void AppendChildKeys(std::string_view parentPath, std::vector<std::string>& keys) const override;

 private:
  std::shared_ptr<const IConfiguration> configuration_;
};

}  // namespace VantorServer
