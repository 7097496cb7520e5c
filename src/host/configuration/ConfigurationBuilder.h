// Collects configuration sources in order and builds the ConfigurationRoot over them; a
// later source overrides an earlier one. Sources are read when Build is called.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/configuration/Configuration.h"
#include "host/configuration/ConfigurationRoot.h"
#include "host/configuration/IConfigurationProvider.h"

namespace VantorServer {

class ConfigurationBuilder {
 public:
  using ProviderFactory = std::function<std::shared_ptr<const IConfigurationProvider>()>;

  ConfigurationBuilder& Add(ProviderFactory factory);
  ConfigurationBuilder& Add(std::shared_ptr<const IConfigurationProvider> provider);

  // Keys and values given in code (defaults, test data); a none value makes the key exist
  // without a value.
  ConfigurationBuilder& AddInMemoryCollection(std::vector<std::pair<std::string, std::optional<std::string>>> values);
  // The process environment as it is when Build runs.
  ConfigurationBuilder& AddEnvironmentVariables(std::string prefix = {});
  // A given environment block of "NAME=value" entries.
  ConfigurationBuilder& AddEnvironmentVariables(std::vector<std::string> environment, std::string prefix);
  ConfigurationBuilder& AddJsonFile(std::filesystem::path path, bool optional);
  // `argv[0]`, the program, is not an argument.
  ConfigurationBuilder& AddCommandLine(int argc, const char* const* argv);
  ConfigurationBuilder& AddCommandLine(std::vector<std::string> args);
  ConfigurationBuilder& AddConfiguration(std::shared_ptr<const IConfiguration> configuration);

  // Reads every source in order; the first one that fails ends the build with its error.
  std::shared_ptr<ConfigurationRoot> Build() const;

 private:
  std::vector<ProviderFactory> factories_;
};

}  // namespace VantorServer
