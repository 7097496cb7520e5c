// A request refused with a status of its own (400, 415, ...) rather than the 500 of a failed
// handler; raised by the form binding in the "Development" environment.
#pragma once

#include <string>

#include "host/Exception.h"

namespace VantorServer::Api {

class BadHttpRequestException : public Exception {
 public:
  BadHttpRequestException(const std::string& message, int statusCode) : Exception(message), statusCode_(statusCode) {}
  int StatusCode() const { return statusCode_; }

 private:
  int statusCode_;
};

}  // namespace VantorServer::Api
