/*
 * Answers each read by asking another configuration, which it keeps alive through shared ownership
 * and whose values it does not copy.
 */
#include "host/configuration/ChainedConfigurationProvider.h"

#include "host/ArgumentException.h"

namespace VantorServer {

ChainedConfigurationProvider::ChainedConfigurationProvider(std::shared_ptr<const IConfiguration> configuration)
    : configuration_(std::move(configuration)) {
  // Tests the member, because the parameter was emptied by the move.
  if (!configuration_) throw ArgumentNullException("configuration");
}

std::optional<std::string> ChainedConfigurationProvider::Get(std::string_view key) const {
  return configuration_->Get(key);
}

void ChainedConfigurationProvider::AppendChildKeys(std::string_view parentPath, std::vector<std::string>& keys) const {
  // Names already in `keys` stay, and duplicates of them are not removed here.
  std::vector<std::string> children = configuration_->GetChildKeys(parentPath);
  keys.insert(keys.end(), std::make_move_iterator(children.begin()), std::make_move_iterator(children.end()));
}

}  // namespace VantorServer
