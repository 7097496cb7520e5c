// A packet payload that is not a valid protobuf encoding of the message it was read as
// (truncated value, length past the end, malformed tag or varint).
#pragma once

#include <string>
#include <string_view>

#include "protocol/PacketException.h"

namespace VantorServer {

class PayloadParseException : public PacketException {
 public:
  // `messageName` is the schema's own name of the message, e.g. "CLIENT_VANTOR_SERVICE_AUTH".
  PayloadParseException(std::string_view messageName, std::size_t payloadSize);

  const std::string& MessageName() const { return messageName_; }

 private:
  std::string messageName_;
};

}  // namespace VantorServer
