// A call made with an argument that the callee cannot work with; the message names the
// parameter the way crash reports and logs expect: "... (Parameter 'name')".
#pragma once

#include <string>

#include "host/Exception.h"

namespace VantorServer {

class ArgumentException : public Exception {
 public:
  explicit ArgumentException(const std::string& message) : Exception(message) {}
  ArgumentException(const std::string& message, const std::string& paramName)
      : Exception(paramName.empty() ? message : message + " (Parameter '" + paramName + "')"), paramName_(paramName) {}

  const std::string& ParamName() const { return paramName_; }

 private:
  std::string paramName_;
};

// A required argument that was not given at all.
class ArgumentNullException : public ArgumentException {
 public:
  explicit ArgumentNullException(const std::string& paramName)
      : ArgumentException("Value cannot be null.", paramName) {}
};

}  // namespace VantorServer
