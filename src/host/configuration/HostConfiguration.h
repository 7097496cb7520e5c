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

  // `args` without the program name; reads the process environment and working directory.
  static HostConfiguration Build(const std::vector<std::string>& args, std::shared_ptr<const IConfiguration> configRoot);
  // The same with a given environment block ("NAME=value" entries) and working directory.
  static HostConfiguration Build(const std::vector<std::string>& args, std::shared_ptr<const IConfiguration> configRoot,
                                 const std::vector<std::string>& environment,
                                 const std::filesystem::path& workingDirectory);

  const std::shared_ptr<ConfigurationRoot>& Configuration() const { return configuration_; }
  // From the prefixed variables' "environment"; "Production" when absent or empty.
  const std::string& EnvironmentName() const { return environmentName_; }
  // From the prefixed variables' "contentRoot" (relative to the working directory), else
  // the working directory. The "appsettings" files are looked for here.
  const std::filesystem::path& ContentRoot() const { return contentRoot_; }

 private:
  std::shared_ptr<ConfigurationRoot> configuration_;
  std::string environmentName_;
  std::filesystem::path contentRoot_;
};

}  // namespace VantorServer
