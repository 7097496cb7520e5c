/*
 * Parse turns "NAME=value" entries into the map for the base class in one pass: split, match the
 * prefix, drop it, then convert the rest of the name to a key.
 */
#include "host/configuration/EnvironmentVariablesConfigurationProvider.h"

#include <unistd.h>

#include "host/configuration/ConfigurationPath.h"

namespace VantorServer {
namespace {

// Shells do not allow ":" in variable names, so nested keys are written with "__".
std::string NormalizeKey(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Pairs are taken from the left, so "A__B" gives "A:B" and "A___B" gives "A:_B"; a single
    // underscore stays.
    if (name[i] == '_' && i + 1 < name.size() && name[i + 1] == '_') {
      key.append(ConfigurationPath::kKeyDelimiter);
      ++i;
    } else {
      key.push_back(name[i]);
    }
  }
  return key;
}

}  // namespace

EnvironmentVariablesConfigurationProvider::EnvironmentVariablesConfigurationProvider(
    const std::vector<std::string>& environment, std::string_view prefix)
    : ConfigurationProvider(Parse(environment, prefix)) {}

ConfigurationProvider::Data EnvironmentVariablesConfigurationProvider::Parse(const std::vector<std::string>& environment,
                                                                             std::string_view prefix) {
  Data data;
  for (const std::string& entry : environment) {
    // The first "=" ends the name, so "A=b=c" gives "A" the value "b=c".
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, equals);
    // Matched against the raw name, so a prefix with a nested part is written with "__", not ":".
    const std::optional<std::size_t> matched = ConfigurationKeyComparer::MatchPrefixIgnoreCase(name, prefix);
    if (!matched) continue;
    std::string key = NormalizeKey(name.substr(*matched));
    if (key.empty()) continue;
    data.insert_or_assign(std::move(key), entry.substr(equals + 1));
  }
  return data;
}

std::vector<std::string> EnvironmentVariablesConfigurationProvider::ReadProcessEnvironment() {
  std::vector<std::string> environment;
  // A null environ, as after clearenv, gives an empty list.
  for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
  return environment;
}

}  // namespace VantorServer
