// A failed Redis command: the server's error answer, a connection that could not be made or
// was lost, or an answer that did not come in time.
#pragma once

#include <string>

#include "host/Exception.h"

namespace VantorServer {

class RedisException : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace VantorServer
