// A configuration that cannot be used: a settings file that does not load, or a value that
// does not convert to the type its reader asks for. The cause is kept as inner exception.
#pragma once

#include <string>

#include "host/Exception.h"

namespace VantorServer {

class ConfigurationException : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace VantorServer
