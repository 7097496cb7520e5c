/*
 * Routes one received packet by its command to the client it came with. For most known commands
 * the payload is decoded into the matching message type, and that type selects the client's Handle
 * overload. Nothing is caught here, so an exception from decoding or from Handle reaches the
 * caller.
 */
#include "servers/PacketHandler.h"

#include <string>

#include "protocol/packet_auth.pb.h"
#include "servers/VantorClient.h"

namespace VantorServer {

PacketHandler::PacketHandler(LoggerPtr logger) : logger_(std::move(logger)) {}

void PacketHandler::Proccess(const std::shared_ptr<VantorClient>& client, const Packet& packet) {
  switch (packet.Command()) {
    case PacketType::CLIENT_VANTOR_SERVICE_AUTH:
      client->Handle(packet.DeserializePayload<TavoMobile::CLIENT_VANTOR_SERVICE_AUTH>());
      return;
    case PacketType::CLIENT_VANTOR_SELECT_WORLD:
      client->Handle(packet.DeserializePayload<TavoMobile::CLIENT_VANTOR_SELECT_WORLD>());
      return;
    case PacketType::CLIENT_VANTOR_CANCEL_WAITING_INFO:
      // The request carries nothing the answer uses; its payload is not even decoded.
      client->Handle(TavoMobile::CLIENT_VANTOR_CANCEL_WAITING_INFO());
      return;
    case PacketType::CLIENT_VANTOR_HEARTBEAT:
      // Answered without decoding the payload or calling Handle: the reply is a header-only frame,
      // which Send writes without a copy when it runs on the connection's own thread and nothing
      // is queued.
      client->Send(PacketType::VANTOR_CLIENT_HEARTBEAT, true);
      return;
    case PacketType::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO:
      client->Handle(packet.DeserializePayload<TavoMobile::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO>());
      return;
    case PacketType::CLIENT_VANTOR_WORLD_CHARACTER_INFO:
      client->Handle(packet.DeserializePayload<TavoMobile::CLIENT_VANTOR_WORLD_CHARACTER_INFO>());
      return;
    default:
      // An unknown command is only logged, as number and name, and this code leaves the connection
      // open. The level test avoids building both strings when Information is off.
      if (logger_->IsEnabled(LogLevel::Information)) {
        logger_->LogInformation("Unregisterd packet: cmd:" +
                                std::to_string(static_cast<unsigned>(packet.Command())));
        logger_->LogInformation("Unregisterd packet: name: " + ToString(packet.Command()));
      }
      return;
  }
}

}  // namespace VantorServer
