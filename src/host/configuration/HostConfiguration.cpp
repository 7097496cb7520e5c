/*
 * Works out the content root and environment name, then layers the server's configuration from
 * them. Read does this in two stages, since the place and names of the settings files depend on
 * the first; it keeps the resulting list in ownSources_ and builds configuration_ over it. The
 * Build overloads run Read and then AddConfiguration, which puts the caller's configuration on
 * top. Later sources override earlier ones, so the order in which they are added is their
 * precedence.
 */
#include "host/configuration/HostConfiguration.h"

#include "host/ArgumentException.h"
#include "host/configuration/ChainedConfigurationProvider.h"
#include "host/configuration/ConfigurationBuilder.h"
#include "host/configuration/EnvironmentVariablesConfigurationProvider.h"

namespace VantorServer {

std::shared_ptr<ConfigurationRoot> HostConfiguration::LoadConfigJson(const std::filesystem::path& file) {
  // The file is not optional here, unlike the settings files in Read.
  return ConfigurationBuilder().AddJsonFile(file, false).Build();
}

HostConfiguration HostConfiguration::Read(const std::vector<std::string>& args) {
  return Read(args, EnvironmentVariablesConfigurationProvider::ReadProcessEnvironment(), std::filesystem::current_path());
}

HostConfiguration HostConfiguration::Build(const std::vector<std::string>& args,
                                           std::shared_ptr<const IConfiguration> configRoot) {
  HostConfiguration result = Read(args);
  result.AddConfiguration(std::move(configRoot));
  return result;
}

HostConfiguration HostConfiguration::Build(const std::vector<std::string>& args,
                                           std::shared_ptr<const IConfiguration> configRoot,
                                           const std::vector<std::string>& environment,
                                           const std::filesystem::path& workingDirectory) {
  HostConfiguration result = Read(args, environment, workingDirectory);
  result.AddConfiguration(std::move(configRoot));
  return result;
}

HostConfiguration HostConfiguration::Read(const std::vector<std::string>& args,
                                          const std::vector<std::string>& environment,
                                          const std::filesystem::path& workingDirectory) {
  // The host's own settings decide where the settings files are and which of them to read,
  // so they are built first and on their own.
  const std::filesystem::path workingRoot = std::filesystem::absolute(workingDirectory).lexically_normal();
  // A variable with kServerPrefix overrides the same one with kHostPrefix, and either can replace
  // the working directory as content root.
  const std::shared_ptr<ConfigurationRoot> hostSettings =
      ConfigurationBuilder()
          .AddInMemoryCollection({{std::string(kContentRootKey), workingRoot.string()}})
          .AddEnvironmentVariables(environment, std::string(kHostPrefix))
          .AddEnvironmentVariables(environment, std::string(kServerPrefix))
          .Build();

  HostConfiguration result;
  const std::optional<std::string> contentRoot = hostSettings->Get(kContentRootKey);
  // A relative content root is joined to the working root, so "/srv/app" and "../data" give
  // "/srv/data"; an absolute one replaces it.
  result.contentRoot_ = contentRoot && !contentRoot->empty()
                            ? (workingRoot / std::filesystem::path(*contentRoot)).lexically_normal()
                            : workingRoot;
  const std::optional<std::string> environmentName = hostSettings->Get(kEnvironmentKey);
  // An empty name counts as unset, since it becomes part of a file name below.
  result.environmentName_ =
      environmentName && !environmentName->empty() ? *environmentName : std::string(kDefaultEnvironmentName);

  // Needs environmentName_ to be set already: "Test" adds "appsettings.Test.json", which overrides
  // "appsettings.json".
  for (const std::string& name : result.SettingsFileNames()) {
    result.settingsFiles_.push_back(
        std::make_shared<ReloadableJsonConfigurationProvider>(result.contentRoot_ / name, true));
  }
  ConfigurationBuilder own;
  own.AddConfiguration(hostSettings);
  for (const auto& file : result.settingsFiles_) own.Add(file);
  own.AddEnvironmentVariables(environment, std::string());
  // Added last, so arguments override the server's other own sources.
  if (!args.empty()) own.AddCommandLine(args);
  result.ownSources_ = own.Build()->Providers();
  result.configuration_ = std::make_shared<ConfigurationRoot>(result.ownSources_);
  return result;
}

void HostConfiguration::AddConfiguration(std::shared_ptr<const IConfiguration> configRoot) {
  if (!configRoot) throw ArgumentNullException("configRoot");
  // Starts from ownSources_ rather than the current configuration, so a second call replaces the
  // configuration added before instead of stacking on it. The current root object stays unchanged
  // for those who still hold it.
  std::vector<std::shared_ptr<const IConfigurationProvider>> sources = ownSources_;
  sources.push_back(std::make_shared<const ChainedConfigurationProvider>(std::move(configRoot)));
  configuration_ = std::make_shared<ConfigurationRoot>(std::move(sources));
}

std::vector<std::string> HostConfiguration::SettingsFileNames() const {
  return {"appsettings.json", "appsettings." + environmentName_ + ".json"};
}

}  // namespace VantorServer
