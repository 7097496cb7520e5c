// A configuration source read once from a JSON settings file ("config.json",
// "appsettings.json"); never reloaded, so a later edit takes effect at the next start.
#pragma once

#include <filesystem>

#include "host/configuration/ConfigurationProvider.h"

namespace VantorServer {

class JsonConfigurationProvider : public ConfigurationProvider {
 public:
  // Reads the file at once. A missing file is no error when `optional`; otherwise
  // FileNotFoundException. A file that does not load throws ConfigurationException
  // "Failed to load configuration from file '<full path>'." with the reason as its cause.
  JsonConfigurationProvider(const std::filesystem::path& path, bool optional);

 private:
  static Data Load(const std::filesystem::path& path, bool optional);
};

}  // namespace VantorServer
