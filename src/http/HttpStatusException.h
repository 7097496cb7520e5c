// The one failure of a request that carries the status it is answered with instead of 500.
// Thrown as its kinds: the body reader's refusal of a body (RequestBodyException: 413, 408 or
// 400) and the form binding's refusal in the "Development" environment (the API's
// BadHttpRequestException: 400 or 415); a handler may throw it as it is.
#pragma once

#include "host/Exception.h"

namespace VantorServer::Http {

class HttpStatusException : public Exception {
 public:
  HttpStatusException(int status, std::string message) : Exception(std::move(message)), status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};

}  // namespace VantorServer::Http
