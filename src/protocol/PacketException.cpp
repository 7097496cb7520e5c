/*
 * Passes the message text unchanged to the Exception base class.
 */
#include "protocol/PacketException.h"

namespace VantorServer {

PacketException::PacketException(const std::string& message) : Exception(message) {}

}  // namespace VantorServer
