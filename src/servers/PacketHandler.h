// The dispatcher shared by every game-client connection: decodes a received packet's payload
// as the request of its command and starts the connection's handler for it.
#pragma once

#include <memory>

#include "host/logging/Logger.h"
#include "protocol/Packet.h"

namespace VantorServer {

class VantorClient;

class PacketHandler {
 public:
  explicit PacketHandler(LoggerPtr logger);
  PacketHandler(const PacketHandler&) = delete;
  PacketHandler& operator=(const PacketHandler&) = delete;

  // Returns once the handler has been started (or the heartbeat answered). A payload that
  // does not decode throws PayloadParseException before any handler runs. An unknown
  // command is logged and left unanswered.
  void Proccess(const std::shared_ptr<VantorClient>& client, const Packet& packet);

 private:
  LoggerPtr logger_;
};

}  // namespace VantorServer
