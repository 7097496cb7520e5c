/*
 * Fills lists of protobuf records from two fixed statements: the world list is read over the
 * repository's VantorDB connection, an account's characters over its GameDB connection. Both
 * methods pass QueryAll a row mapper kept in a function-local static.
 */
#include "data/WorldService.h"

#include <string>
#include <utility>

#include "data/MessageRowMapper.h"
#include "data/MySQLRepository.h"
#include "data/Statements.h"

namespace VantorServer {

namespace {

// Built once: walking a message descriptor for every query would cost more than the rows.
const RowMapper<TavoMobile::WORLD_INFO>& WorldRows() {
  static const RowMapper<TavoMobile::WORLD_INFO> mapper = MessageRowMapper::For<TavoMobile::WORLD_INFO>();
  return mapper;
}

const RowMapper<TavoMobile::_vantor_world_character_info>& CharacterRows() {
  // Must stay static: QueryAll holds the mapper by reference while its coroutine is suspended, and
  // a static's initialisation runs once even when several threads arrive together.
  static const RowMapper<TavoMobile::_vantor_world_character_info> mapper =
      MessageRowMapper::For<TavoMobile::_vantor_world_character_info>();
  return mapper;
}

}  // namespace

WorldService::WorldService(std::shared_ptr<MySQLRepository> repository, std::shared_ptr<RedisService> redisService,
                           LoggerPtr logger)
    : repository_(std::move(repository)), redisService_(std::move(redisService)), logger_(std::move(logger)) {}

boost::asio::awaitable<std::vector<TavoMobile::WORLD_INFO>> WorldService::GetWorldInfo() {
  // With no parameters given, an @name in the text would count as a user variable, refused unless
  // the connection string allows it.
  co_return co_await repository_->VantorDB().QueryAll(std::string(Statements::kWorldList), MySqlParameters{},
                                                      WorldRows());
}

boost::asio::awaitable<std::vector<TavoMobile::_vantor_world_character_info>>
WorldService::GetVantorWorldCharacterInfo(std::uint64_t accountUid) {
  MySqlParameters parameters;
  // BindParameters looks names up without their "@", so this entry fills @accountUid.
  parameters.AddUInt64("accountUid", accountUid);
  co_return co_await repository_->GameDB().QueryAll(std::string(Statements::kCharacterList), std::move(parameters),
                                                    CharacterRows());
}

}  // namespace VantorServer
