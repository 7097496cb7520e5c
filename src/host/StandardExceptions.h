// Failures of the host itself that callers may want to tell apart: a call that is not valid
// in the object's state, and a use of an object that has been disposed.
#pragma once

#include <string>

#include "host/Exception.h"

namespace VantorServer {

class InvalidOperationException : public Exception {
 public:
  using Exception::Exception;
};

class ObjectDisposedException : public InvalidOperationException {
 public:
  explicit ObjectDisposedException(const std::string& objectName)
      : InvalidOperationException("Cannot access a disposed object. Object name: '" + objectName + "'.") {}
};

}  // namespace VantorServer
