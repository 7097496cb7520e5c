// A configuration source made of the process's command-line arguments, each setting one
// key: "--Key=Value", "--Key Value", "/Key=Value", "/Key Value" or "Key=Value".
#pragma once

#include <string>
#include <vector>

#include "host/configuration/ConfigurationProvider.h"

namespace VantorServer {

class CommandLineConfigurationProvider : public ConfigurationProvider {
 public:
  // `args` without the program name.
  explicit CommandLineConfigurationProvider(const std::vector<std::string>& args);

  // "--Key" or "/Key" without "=" takes the next argument as its value, whatever it looks
  // like; at the end of the list it is ignored. Skipped: an argument with neither a prefix
  // nor "=", every argument that starts with a single "-" (short switches are not defined),
  // and a pair whose key is empty. A key given twice takes the later value.
  static Data Parse(const std::vector<std::string>& args);
};

}  // namespace VantorServer
