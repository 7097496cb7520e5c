// The host's merged configuration: its own environment settings, the optional
// "appsettings" files, the environment, the command line and, last and strongest, the root
// read from "config.json"; also where that root is read from.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/configuration/Configuration.h"
#include "host/configuration/ConfigurationRoot.h"
#include "host/configuration/ReloadableJsonConfigurationProvider.h"

namespace VantorServer {

class HostConfiguration {
 public:
  // Environment variables with these prefixes set the host's own keys ("environment",
  // "contentRoot", ...) below the settings files; "__" in a name stands for ":". The second
  // prefix is read after the first, so it wins.
  static constexpr std::string_view kHostPrefix = "VANTORHOST_";
  static constexpr std::string_view kServerPrefix = "VANTOR_";
  static constexpr std::string_view kContentRootKey = "contentRoot";
  static constexpr std::string_view kEnvironmentKey = "environment";
  static constexpr std::string_view kDefaultEnvironmentName = "Production";
  static constexpr std::string_view kConfigFileName = "config.json";

  // The configuration root of "config.json": the file is required and read once.
  static std::shared_ptr<ConfigurationRoot> LoadConfigJson(const std::filesystem::path& file);

  // Reads the host's own sources (all but the "config.json" root) at once, so that a settings
  // file that does not load fails here. `args` without the program name; reads the process
  // environment and working directory.
  static HostConfiguration Read(const std::vector<std::string>& args);
  // The same with a given environment block ("NAME=value" entries) and working directory.
  static HostConfiguration Read(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                                const std::filesystem::path& workingDirectory);
  // Read and then AddConfiguration.
  static HostConfiguration Build(const std::vector<std::string>& args, std::shared_ptr<const IConfiguration> configRoot);
  static HostConfiguration Build(const std::vector<std::string>& args, std::shared_ptr<const IConfiguration> configRoot,
                                 const std::vector<std::string>& environment,
                                 const std::filesystem::path& workingDirectory);

  // Adds the "config.json" root as the last, strongest source (replacing one added before).
  void AddConfiguration(std::shared_ptr<const IConfiguration> configRoot);

  // The merged view of the sources read so far.
  const std::shared_ptr<ConfigurationRoot>& Configuration() const { return configuration_; }
  // "appsettings.json" and "appsettings.<environment>.json", which may be read again while
  // the host runs.
  const std::vector<std::shared_ptr<ReloadableJsonConfigurationProvider>>& SettingsFiles() const {
    return settingsFiles_;
  }
  // From the prefixed variables' "environment"; "Production" when absent or empty.
  const std::string& EnvironmentName() const { return environmentName_; }
  // From the prefixed variables' "contentRoot" (relative to the working directory), else
  // the working directory. The "appsettings" files are looked for here.
  const std::filesystem::path& ContentRoot() const { return contentRoot_; }
  // The names of the two settings files within the content root.
  std::vector<std::string> SettingsFileNames() const;

 private:
  std::vector<std::shared_ptr<const IConfigurationProvider>> ownSources_;  // sources 1 to 4
  std::vector<std::shared_ptr<ReloadableJsonConfigurationProvider>> settingsFiles_;
  std::shared_ptr<ConfigurationRoot> configuration_;
  std::string environmentName_;
  std::filesystem::path contentRoot_;
};

}  // namespace VantorServer
