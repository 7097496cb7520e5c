// A request failure that carries the status it must be answered with (400 for a bad request,
// 415 for a form route given another media type) instead of 500.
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
