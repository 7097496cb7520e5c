/*
 * Answers the five requests of a game client with lookups in the user and world services.
 * ReadPacket turns a frame into a Packet and passes it to the dispatcher, which picks a Handle
 * overload; that spawns the matching coroutine, which waits for the services and sends the reply.
 * ServiceAuth stores the account, its key and a world id on the connection. World selection and
 * both character requests throw unless that authentication has succeeded first, while
 * CancelWaiting reports whatever state is there.
 */
#include "servers/VantorClient.h"

#include <openssl/crypto.h>

#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "data/UserService.h"
#include "data/WorldService.h"
#include "host/StandardExceptions.h"
#include "servers/PacketHandler.h"

namespace VantorServer {
namespace {

// Constant time in the key's content; only a length that differs answers early, and every
// key has the same length.
bool SameKey(const std::string& presented, const std::string& expected) {
  // The length test comes first for memory reasons too: CRYPTO_memcmp reads expected.size() bytes
  // from both strings and would run past a shorter token.
  return presented.size() == expected.size() && CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

// Runs two data-service calls at the same time on the caller's thread and waits for both; a
// failure of either is raised once both have ended (the first's when both fail), so that no
// statement is still running on a connection object when the handler gives up. Only calls
// that use different database connection objects overlap: each object still runs its
// statements one at a time.
template <class First, class Second>
boost::asio::awaitable<std::tuple<First, Second>> BothAtOnce(boost::asio::awaitable<First> first,
                                                             boost::asio::awaitable<Second> second) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Deferred spawns start nothing by themselves; the group launches both on this executor and
  // resumes here after the second has ended. The result holds the completion order, then an
  // exception pointer and a value for each call.
  auto [order, firstFailure, firstValue, secondFailure, secondValue] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(executor, std::move(first), boost::asio::deferred),
          boost::asio::co_spawn(executor, std::move(second), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  if (firstFailure) std::rethrow_exception(firstFailure);
  if (secondFailure) std::rethrow_exception(secondFailure);
  // The values mean something only past both checks: a call that failed delivers a
  // default-constructed value beside its exception.
  co_return std::tuple<First, Second>(std::move(firstValue), std::move(secondValue));
}

}  // namespace

VantorClient::VantorClient(LoggerPtr logger, std::shared_ptr<PacketHandler> packetHandler,
                           std::shared_ptr<UserService> userService, std::shared_ptr<WorldService> worldService,
                           std::shared_ptr<RedisService>)
    : BaseClient<VantorClient>(std::move(logger)),
      packetHandler_(std::move(packetHandler)),
      userService_(std::move(userService)),
      worldService_(std::move(worldService)) {}

// Needs an object already owned by a shared_ptr, so it cannot be used in the constructor.
std::shared_ptr<VantorClient> VantorClient::Self() { return std::static_pointer_cast<VantorClient>(shared_from_this()); }

// ---- Reading a frame ------------------------------------------------------------------------

void VantorClient::ReadPacket(std::vector<std::uint8_t> frame) {
  // Covers decoding and dispatch only. A handler runs as its own task, so what it throws later
  // does not arrive here.
  try {
    Packet packet(std::move(frame));
    // The level is tested first so that the text is not built for each frame when tracing is off.
    if (Logger()->IsEnabled(LogLevel::Trace)) Log("Recieved " + ToString(packet.Command()), LogLevel::Trace);
    packetHandler_->Proccess(Self(), packet);
  } catch (const std::exception& e) {
    Log("Error parsing read packet, " + ExceptionMessage(e), LogLevel::Error, e);
    Dispose();
  }
}

// ---- Handlers -------------------------------------------------------------------------------

void VantorClient::Handle(TavoMobile::CLIENT_VANTOR_SERVICE_AUTH request) {
  // The request is moved into the coroutine's by-value parameter, because it must outlive this
  // call, which returns while the handler may still be waiting.
  Spawn(PacketType::CLIENT_VANTOR_SERVICE_AUTH, ServiceAuth(std::move(request)));
}

void VantorClient::Handle(TavoMobile::CLIENT_VANTOR_CANCEL_WAITING_INFO) {
  Spawn(PacketType::CLIENT_VANTOR_CANCEL_WAITING_INFO, CancelWaiting());
}

void VantorClient::Handle(TavoMobile::CLIENT_VANTOR_WORLD_CHARACTER_INFO request) {
  Spawn(PacketType::CLIENT_VANTOR_WORLD_CHARACTER_INFO, Characters(std::move(request)));
}

void VantorClient::Handle(TavoMobile::CLIENT_VANTOR_SELECT_WORLD request) {
  Spawn(PacketType::CLIENT_VANTOR_SELECT_WORLD, SelectWorld(std::move(request)));
}

void VantorClient::Handle(TavoMobile::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO request) {
  Spawn(PacketType::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO, WorldsAndCharacters(std::move(request)));
}

boost::asio::awaitable<void> VantorClient::ServiceAuth(TavoMobile::CLIENT_VANTOR_SERVICE_AUTH request) {
  std::string name = request.player_key();
  // The account lookup runs on the account service's connection object, the world list on the
  // world service's: the two overlap.
  auto [accountUid, worlds] =
      co_await BothAtOnce(userService_->GetUserUIDByAccountName(name), worldService_->GetWorldInfo());
  // Must precede front(), which is undefined on an empty list. The throw leaves the stored account
  // as it was.
  if (worlds.empty()) throw InvalidOperationException("Sequence contains no elements");
  // With worlds 4 and 7 in the list, 4 replaces the initial 2; CancelWaiting reports this value.
  worldId_ = worlds.front().index();
  // Cannot join the overlap above, since it needs the account uid found there.
  const std::optional<std::string> key = co_await userService_->GetAuthKey(accountUid, RemoteEndPoint().address());

  // The tests run in this order so that the key is dereferenced only when present. An empty stored
  // key is refused before the comparison, where an empty token would equal it.
  if (!key || key->empty() || !request.has_token_id() || !SameKey(request.token_id(), *key)) {
    // A refused attempt also drops an account accepted earlier on this connection.
    Unauthenticate();
    TavoMobile::VANTOR_CLIENT_SERVICE_AUTH_ERROR refusal;
    refusal.set_result(1);
    Send(PacketType::VANTOR_CLIENT_SERVICE_AUTH_ERROR, refusal);
    co_return;
  }
  // The name is passed as a copy because the answer below still moves from it.
  Authenticate(name, accountUid, *key);
  TavoMobile::VANTOR_CLIENT_SERVICE_AUTH_V3 answer;
  answer.set_user_uid(accountUid);
  answer.set_player_key(std::move(name));
  for (const auto& world : worlds) *answer.add_world_list() = WorldListEntry(world);
  Send(PacketType::VANTOR_CLIENT_SERVICE_AUTH_V3, answer);
}

boost::asio::awaitable<void> VantorClient::SelectWorld(TavoMobile::CLIENT_VANTOR_SELECT_WORLD request) {
  if (!IsAuthenticated()) throw InvalidOperationException("World selection before service authentication");
  // Taken before the waits: a service authentication that overlaps may replace the account.
  const std::string accountName = accountName_.value_or("");
  const std::string authKey = *authKey_;
  // The procedure and the world list run on different connection objects and overlap.
  const auto [login, worlds] =
      co_await BothAtOnce(userService_->AccountLoginGetVantor(accountName, "PC", 2), worldService_->GetWorldInfo());
  const TavoMobile::WORLD_INFO* world = nullptr;
  for (const auto& candidate : worlds) {
    // Both sides are widened to 64 bits so that they compare by value: a signed -1 does not match
    // an unsigned 4294967295, as it would in 32 bits.
    if (static_cast<std::int64_t>(candidate.index()) == static_cast<std::int64_t>(request.world_id())) {
      world = &candidate;
      break;
    }
  }
  if (!world) throw InvalidOperationException("Sequence contains no matching element");

  TavoMobile::VANTOR_CLIENT_SELECT_WORLD answer;
  // Keeps the low 32 bits and reads them as signed, so 4294967295 is sent as -1.
  answer.set_result(static_cast<std::int32_t>(static_cast<std::uint32_t>(login.Result)));
  answer.set_world_id(request.world_id());
  answer.set_ip(world->ip());
  answer.set_port(world->port());
  answer.set_auth_key(authKey);
  Send(PacketType::VANTOR_CLIENT_SELECT_WORLD, answer);
}

// Waits for nothing and checks no authentication: on a fresh connection it sends world 2 and user
// uid 0.
boost::asio::awaitable<void> VantorClient::CancelWaiting() {
  TavoMobile::VANTOR_MANAGER_CANCEL_WAITING_INFO answer;
  answer.set_world_id(static_cast<std::uint32_t>(worldId_));
  answer.set_user_uid(accountUid_);
  Send(PacketType::VANTOR_MANAGER_CANCEL_WAITING_INFO, answer);
  // Makes this function a coroutine, so that it can be spawned like the others.
  co_return;
}

boost::asio::awaitable<void> VantorClient::Characters(TavoMobile::CLIENT_VANTOR_WORLD_CHARACTER_INFO request) {
  // Checked before the query, so that another account's characters are never read.
  RequireAccount(request.account_uid());
  const auto characters = co_await worldService_->GetVantorWorldCharacterInfo(request.account_uid());
  TavoMobile::VANTOR_CLIENT_WORLD_CHARACTER_INFO answer;
  for (const auto& character : characters) *answer.add_character_info() = character;
  Send(PacketType::VANTOR_CLIENT_WORLD_CHARACTER_INFO, answer);
}

boost::asio::awaitable<void> VantorClient::WorldsAndCharacters(
    TavoMobile::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO request) {
  // As in Characters, the check precedes both queries; a throw here sends nothing.
  RequireAccount(request.account_uid());
  TavoMobile::VANTOR_CLIENT_WORLD_AND_CHARACTER_INFO answer;
  answer.set_account_uid(request.account_uid());
  answer.set_time_region(0);
  // Worlds from one database, characters from the other: the two overlap.
  const auto [worlds, characters] = co_await BothAtOnce(
      worldService_->GetWorldInfo(), worldService_->GetVantorWorldCharacterInfo(request.account_uid()));
  for (const auto& world : worlds) *answer.add_world_list() = WorldListEntry(world);
  for (const auto& character : characters) *answer.add_character_list() = character;
  Send(PacketType::VANTOR_CLIENT_WORLD_AND_CHARACTER_INFO, answer);
}

// ---- State ----------------------------------------------------------------------------------

TavoMobile::WORLD_INFO VantorClient::WorldListEntry(const TavoMobile::WORLD_INFO& world) {
  // Filled field by field instead of copied, so the world's ip and port stay out of the list;
  // SelectWorld sends them for the chosen world.
  TavoMobile::WORLD_INFO entry;
  entry.set_index(world.index());
  entry.set_state(world.state());
  entry.set_name(world.name());
  entry.set_recommend_server(5);
  entry.set_congestion(1);
  return entry;
}

void VantorClient::RequireAccount(std::uint64_t accountUid) const {
  // Has to come first: without an account accountUid_ is 0, and a request for uid 0 would pass the
  // comparison below.
  if (!IsAuthenticated()) throw InvalidOperationException("Character request before service authentication");
  if (accountUid != accountUid_) throw InvalidOperationException("Character request for another account");
}

// Has no wait between the assignments, so other handlers on this thread see all three change
// together. The key must not be empty, or IsAuthenticated stays false.
void VantorClient::Authenticate(std::string name, std::uint64_t accountUid, std::string authKey) {
  accountName_ = std::move(name);
  accountUid_ = accountUid;
  authKey_ = std::move(authKey);
}

void VantorClient::Unauthenticate() {
  accountName_.reset();
  accountUid_ = 0;
  // This reset is what turns IsAuthenticated false; worldId_ keeps its value.
  authKey_.reset();
}

}  // namespace VantorServer
