/*
 * Builds the key table in one left-to-right pass over the arguments, before the base class is
 * constructed from it.
 */
#include "host/configuration/CommandLineConfigurationProvider.h"

#include <string_view>

namespace VantorServer {

CommandLineConfigurationProvider::CommandLineConfigurationProvider(const std::vector<std::string>& args)
    : ConfigurationProvider(Parse(args)) {}

ConfigurationProvider::Data CommandLineConfigurationProvider::Parse(const std::vector<std::string>& args) {
  Data data;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    std::size_t keyStart = 0;
    // The longer prefix must be tested first, or "--Key" would be skipped as a short switch.
    if (arg.starts_with("--")) {
      keyStart = 2;
    } else if (arg.starts_with("-")) {
      continue;
    } else if (arg.starts_with("/")) {
      keyStart = 1;
    }

    std::string_view key;
    std::string value;
    // The first "=" splits, so "--a=b=c" sets "a" to "b=c".
    const std::size_t equals = arg.find('=');
    if (equals != std::string_view::npos) {
      key = arg.substr(keyStart, equals - keyStart);
      value = arg.substr(equals + 1);
    } else {
      if (keyStart == 0) continue;
      if (i + 1 == args.size()) continue;
      key = arg.substr(keyStart);
      // Advancing `i` keeps the value from being read as another key.
      value = args[++i];
    }
    if (key.empty()) continue;
    data.insert_or_assign(std::string(key), std::move(value));
  }
  return data;
}

}  // namespace VantorServer
