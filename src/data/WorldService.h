// Reads the world list and an account's characters from MySQL into the packet records that
// the game-client handlers send; its repository also carries the login-key statements.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/logging/Logger.h"
#include "protocol/packet_auth.pb.h"

namespace VantorServer {

class MySQLRepository;
class RedisService;

class WorldService {
 public:
  // The RedisService is only kept: asking for it makes the container connect to Redis no
  // later than the first WorldService. It may be null where nothing needs Redis.
  WorldService(std::shared_ptr<MySQLRepository> repository, std::shared_ptr<RedisService> redisService,
               LoggerPtr logger);
  WorldService(const WorldService&) = delete;
  WorldService& operator=(const WorldService&) = delete;

  // Every listed world in display order (OrderNum descending, then WorldUID); a world
  // is listed once per public server it has. Database errors propagate.
  boost::asio::awaitable<std::vector<TavoMobile::WORLD_INFO>> GetWorldInfo();

  // The account's characters; none gives an empty list. Database errors propagate.
  boost::asio::awaitable<std::vector<TavoMobile::_vantor_world_character_info>> GetVantorWorldCharacterInfo(
      std::uint64_t accountUid);

  // The repository whose game connection stores and reads login keys for the UserService
  // that owns this WorldService.
  MySQLRepository& Repository() const { return *repository_; }

 private:
  std::shared_ptr<MySQLRepository> repository_;
  std::shared_ptr<RedisService> redisService_;
  LoggerPtr logger_;
};

}  // namespace VantorServer
