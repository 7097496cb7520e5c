// A request refused with a status of its own (400, 415) rather than the 500 of a failed
// handler; raised by the form binding in the "Development" environment, where its message is
// the answer's text.
#pragma once

#include <string>

#include "http/HttpStatusException.h"

namespace VantorServer::Api {

class BadHttpRequestException : public Http::HttpStatusException {
 public:
  BadHttpRequestException(const std::string& message, int statusCode) : HttpStatusException(statusCode, message) {}
  int StatusCode() const { return Status(); }
};

}  // namespace VantorServer::Api
