// The game-client connection of the main TCP server: parses each received frame, hands it to
// the dispatcher and runs the handlers of the five requests over this connection's services.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/packet_auth.pb.h"
#include "servers/BaseClient.h"

namespace VantorServer {

class PacketHandler;
class RedisService;
class UserService;
class WorldService;

class VantorClient final : public BaseClient<VantorClient> {
 public:
  static constexpr std::int32_t kInitialWorldId = 2;

  // The RedisService is neither kept nor used: asking for it only makes the container
  // connect to Redis.
  VantorClient(LoggerPtr logger, std::shared_ptr<PacketHandler> packetHandler,
               std::shared_ptr<UserService> userService, std::shared_ptr<WorldService> worldService,
               std::shared_ptr<RedisService> redisService);

  // Each spawns its handler as a task of its own and returns; a failure inside it is logged
  // at Error and ends this connection only.
  void Handle(TavoMobile::CLIENT_VANTOR_SERVICE_AUTH request);
  void Handle(TavoMobile::CLIENT_VANTOR_CANCEL_WAITING_INFO request);
  void Handle(TavoMobile::CLIENT_VANTOR_WORLD_CHARACTER_INFO request);
  void Handle(TavoMobile::CLIENT_VANTOR_SELECT_WORLD request);
  void Handle(TavoMobile::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO request);

  // The state of the last accepted service authentication; read on the connection's thread.
  const std::optional<std::string>& AccountName() const { return accountName_; }
  std::uint64_t AccountUid() const { return accountUid_; }
  bool IsAuthenticated() const { return authKey_.has_value() && !authKey_->empty(); }
  std::int32_t WorldId() const { return worldId_; }

  // A world as the world list shows it to a client: index, state, name, recommend_server 5
  // and congestion 1, nothing else.
  static TavoMobile::WORLD_INFO WorldListEntry(const TavoMobile::WORLD_INFO& world);

 protected:
  void ReadPacket(std::vector<std::uint8_t> frame) override;

 private:
  boost::asio::awaitable<void> ServiceAuth(TavoMobile::CLIENT_VANTOR_SERVICE_AUTH request);
  boost::asio::awaitable<void> SelectWorld(TavoMobile::CLIENT_VANTOR_SELECT_WORLD request);
  boost::asio::awaitable<void> CancelWaiting();
  boost::asio::awaitable<void> Characters(TavoMobile::CLIENT_VANTOR_WORLD_CHARACTER_INFO request);
  boost::asio::awaitable<void> WorldsAndCharacters(TavoMobile::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO request);

  // Characters of another account, or anything before authentication, is refused.
  void RequireAccount(std::uint64_t accountUid) const;
  void Authenticate(std::string name, std::uint64_t accountUid, std::string authKey);
  void Unauthenticate();
  std::shared_ptr<VantorClient> Self();

  std::shared_ptr<PacketHandler> packetHandler_;
  std::shared_ptr<UserService> userService_;
  std::shared_ptr<WorldService> worldService_;

  // Written and read only on the connection's thread, so handlers that overlap at their
  // waits see either the old account or the new one, never a mixture.
  std::optional<std::string> accountName_;
  std::optional<std::string> authKey_;
  std::uint64_t accountUid_ = 0;
  std::int32_t worldId_ = kInitialWorldId;
};

}  // namespace VantorServer
