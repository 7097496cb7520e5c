// The two process-wide values that start-up writes once and other components read: the
// "config.json" root and the program's logger.
#pragma once

#include <memory>

#include "host/configuration/Configuration.h"
#include "host/logging/Logger.h"

namespace VantorServer {

struct ProgramState {
  // Both are written once during start-up, before any other thread of the program starts.
  static std::shared_ptr<IConfigurationRoot> Config;
  static LoggerPtr Logger;
};

}  // namespace VantorServer
