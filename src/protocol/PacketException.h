// A received frame or a packet to be sent that the packet layer cannot handle: a header
// shorter than 17 bytes, or a frame too long for the 16-bit length a receiver reads.
#pragma once

#include <string>

#include "host/Exception.h"

namespace VantorServer {

class PacketException : public Exception {
 public:
  explicit PacketException(const std::string& message);
};

}  // namespace VantorServer
