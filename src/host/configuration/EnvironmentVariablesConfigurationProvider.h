// A configuration source made of environment variables, optionally only those whose name
// starts with a prefix (then removed); "__" in a name stands for the key delimiter ":".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/configuration/ConfigurationProvider.h"

namespace VantorServer {

class EnvironmentVariablesConfigurationProvider : public ConfigurationProvider {
 public:
  // `environment` holds "NAME=value" entries, as the process environment does; taking it as
  // an argument lets tests and the host decide which environment is meant.
  EnvironmentVariablesConfigurationProvider(const std::vector<std::string>& environment, std::string_view prefix);

  // The prefix is matched without regard to letter case. Entries without "=" or with an
  // empty key are skipped; of two names that differ only in case, the later entry wins.
  static Data Parse(const std::vector<std::string>& environment, std::string_view prefix);

  // The environment of this process, in its own order.
  static std::vector<std::string> ReadProcessEnvironment();
};

}  // namespace VantorServer
