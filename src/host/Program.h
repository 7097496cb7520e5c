// The process: start-up in a fixed order of steps, the service registrations, and the two
// process-wide values that other components read (the "config.json" root and the logger).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/Configuration.h"
#include "host/Logger.h"

namespace VantorServer {

class Program {
 public:
  // Both are written once during start-up, before any other thread of the program starts.
  static std::shared_ptr<IConfigurationRoot> Config;
  static LoggerPtr Logger;

  static int Main(int argc, char** argv);
};

}  // namespace VantorServer
