// A text that does not have the form its reader requires (JSON, a number, a boolean), and
// a number that has the form but not the range of its target type.
#pragma once

#include <string>

#include "host/Exception.h"

namespace VantorServer {

class FormatException : public Exception {
 public:
  using Exception::Exception;
};

class OverflowException : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace VantorServer
