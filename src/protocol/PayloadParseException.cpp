/*
 * Builds the error text from the message name and payload size, and stores the name as a string of
 * its own, so the caller's view need not outlive the constructor.
 */
#include "protocol/PayloadParseException.h"

namespace VantorServer {

PayloadParseException::PayloadParseException(std::string_view messageName, std::size_t payloadSize)
    : PacketException("Failed to parse the payload as " + std::string(messageName) + " (" +
                      std::to_string(payloadSize) + " bytes): not a valid protobuf encoding"),
      messageName_(messageName) {}

}  // namespace VantorServer
