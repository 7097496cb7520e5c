// Reading a request's body failed: the server refused the body (its status: 413 too large,
// 408 too slow, 400 malformed) or the peer went away before it was whole (400).
#pragma once

#include "http/HttpStatusException.h"

namespace VantorServer::Http {

class RequestBodyException : public HttpStatusException {
 public:
  using HttpStatusException::HttpStatusException;
};

}  // namespace VantorServer::Http
