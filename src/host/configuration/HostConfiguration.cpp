#include "host/configuration/HostConfiguration.h"

#include "host/ArgumentException.h"
#include "host/configuration/ConfigurationBuilder.h"
#include "host/configuration/EnvironmentVariablesConfigurationProvider.h"

namespace VantorServer {

std::shared_ptr<ConfigurationRoot> HostConfiguration::LoadConfigJson(const std::filesystem::path& file) {
  return ConfigurationBuilder().AddJsonFile(file, false).Build();
}

HostConfiguration HostConfiguration::Build(const std::vector<std::string>& args,
                                           std::shared_ptr<const IConfiguration> configRoot) {
  return Build(args, std::move(configRoot), EnvironmentVariablesConfigurationProvider::ReadProcessEnvironment(),
               std::filesystem::current_path());
}

HostConfiguration HostConfiguration::Build(const std::vector<std::string>& args,
                                           std::shared_ptr<const IConfiguration> configRoot,
                                           const std::vector<std::string>& environment,
                                           const std::filesystem::path& workingDirectory) {
  if (!configRoot) throw ArgumentNullException("configRoot");

  // The host's own settings decide where the settings files are and which of them to read,
  // so they are built first and on their own.
  const std::filesystem::path workingRoot = std::filesystem::absolute(workingDirectory).lexically_normal();
  const std::shared_ptr<ConfigurationRoot> hostSettings =
      ConfigurationBuilder()
          .AddInMemoryCollection({{std::string(kContentRootKey), workingRoot.string()}})
          .AddEnvironmentVariables(environment, std::string(kHostPrefix))
          .AddEnvironmentVariables(environment, std::string(kServerPrefix))
          .Build();

  HostConfiguration result;
  const std::optional<std::string> contentRoot = hostSettings->Get(kContentRootKey);
  result.contentRoot_ = contentRoot && !contentRoot->empty()
                            ? (workingRoot / std::filesystem::path(*contentRoot)).lexically_normal()
                            : workingRoot;
  const std::optional<std::string> environmentName = hostSettings->Get(kEnvironmentKey);
  result.environmentName_ =
      environmentName && !environmentName->empty() ? *environmentName : std::string(kDefaultEnvironmentName);

  ConfigurationBuilder merged;
  merged.AddConfiguration(hostSettings)
      .AddJsonFile(result.contentRoot_ / "appsettings.json", true)
      .AddJsonFile(result.contentRoot_ / ("appsettings." + result.environmentName_ + ".json"), true)
      .AddEnvironmentVariables(environment, std::string());
  if (!args.empty()) merged.AddCommandLine(args);
  merged.AddConfiguration(std::move(configRoot));
  result.configuration_ = merged.Build();
  return result;
}

}  // namespace VantorServer
