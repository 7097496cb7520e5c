/*
 * Collects recipes for configuration sources and turns them into providers only when Build runs.
 * Each Add method stores a factory that owns its inputs, and Build calls the factories in the
 * order they were added, which is the order of precedence: a later source overrides an earlier
 * one. Calls can be chained, since each returns the builder.
 */
#include "host/configuration/ConfigurationBuilder.h"

#include "host/ArgumentException.h"
#include "host/configuration/ChainedConfigurationProvider.h"
#include "host/configuration/CommandLineConfigurationProvider.h"
#include "host/configuration/ConfigurationProvider.h"
#include "host/configuration/EnvironmentVariablesConfigurationProvider.h"
#include "host/configuration/JsonConfigurationProvider.h"

namespace VantorServer {

ConfigurationBuilder& ConfigurationBuilder::Add(ProviderFactory factory) {
  // Refused here because calling an empty function would otherwise fail only later, inside Build.
  if (!factory) throw ArgumentNullException("factory");
  factories_.push_back(std::move(factory));
  return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Add(std::shared_ptr<const IConfigurationProvider> provider) {
  if (!provider) throw ArgumentNullException("provider");
  // Every root built shares this one instance, unlike the sources below, whose providers are
  // created anew for each Build.
  return Add([provider = std::move(provider)] { return provider; });
}

ConfigurationBuilder& ConfigurationBuilder::AddInMemoryCollection(
    std::vector<std::pair<std::string, std::optional<std::string>>> values) {
  // The captured values are copied into the provider, not moved, so that another Build finds them
  // intact.
  return Add([values = std::move(values)] {
    auto provider = std::make_shared<ConfigurationProvider>();
    for (const auto& [key, value] : values) provider->Set(key, value);
    return std::shared_ptr<const IConfigurationProvider>(std::move(provider));
  });
}

ConfigurationBuilder& ConfigurationBuilder::AddEnvironmentVariables(std::string prefix) {
  // The process environment is read when Build runs, so a variable changed after this call but
  // before Build still counts. The overload below uses the list it was given.
  return Add([prefix = std::move(prefix)] {
    return std::make_shared<const EnvironmentVariablesConfigurationProvider>(
        EnvironmentVariablesConfigurationProvider::ReadProcessEnvironment(), prefix);
  });
}

ConfigurationBuilder& ConfigurationBuilder::AddEnvironmentVariables(std::vector<std::string> environment,
                                                                    std::string prefix) {
  return Add([environment = std::move(environment), prefix = std::move(prefix)] {
    return std::make_shared<const EnvironmentVariablesConfigurationProvider>(environment, prefix);
  });
}

ConfigurationBuilder& ConfigurationBuilder::AddJsonFile(std::filesystem::path path, bool optional) {
  return Add([path = std::move(path), optional] { return std::make_shared<const JsonConfigurationProvider>(path, optional); });
}

ConfigurationBuilder& ConfigurationBuilder::AddCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to leave out the program name; with an argc of 0 nothing is read.
  for (int i = 1; i < argc; ++i) {
    if (argv[i]) args.emplace_back(argv[i]);
  }
  return AddCommandLine(std::move(args));
}

ConfigurationBuilder& ConfigurationBuilder::AddCommandLine(std::vector<std::string> args) {
  return Add([args = std::move(args)] { return std::make_shared<const CommandLineConfigurationProvider>(args); });
}

ConfigurationBuilder& ConfigurationBuilder::AddConfiguration(std::shared_ptr<const IConfiguration> configuration) {
  if (!configuration) throw ArgumentNullException("configuration");
  // The captured pointer keeps the chained configuration alive for as long as the builder or a
  // provider made from it exists.
  return Add([configuration = std::move(configuration)] {
    return std::make_shared<const ChainedConfigurationProvider>(configuration);
  });
}

// The factories stay in place, so Build may be called again and gives a separate root. An
// exception from a factory leaves through here and no root is made.
std::shared_ptr<ConfigurationRoot> ConfigurationBuilder::Build() const {
  std::vector<std::shared_ptr<const IConfigurationProvider>> providers;
  providers.reserve(factories_.size());
  for (const ProviderFactory& factory : factories_) providers.push_back(factory());
  return std::make_shared<ConfigurationRoot>(std::move(providers));
}

}  // namespace VantorServer
