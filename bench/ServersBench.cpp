// The game-client and status servers in process, each beside its anchor in the same run, on
// the same cores, measured by the same client (coroutines on a client pool of their own):
//   BM_HeartbeatRoundTrips/GameServer vs /EchoServer: 60243 answered by 28037 over 64
//     connections, against a minimal echo server of the same 17 bytes (target: at least 80%);
//   BM_StatusAnswers/StatusServer vs /AcceptWriteClose: connect, read to the close, reconnect,
//     at concurrency 50, against a server that accepts as the status server does, writes a
//     constant text and closes without reading Redis (target: at least 80%);
//   BM_Road vs BM_RoadStatementsDirect and BM_UserServiceLogin: service authentication, worlds
//     and characters, world selection on a fresh connection, at concurrency 32, beside the
//     road's seven statements straight through Connector/C on 32 threads (the anchor: the
//     database is the ceiling) and beside the HTTP login's rate.
// The servers' pool has one thread per core the process may use (taskset gives it fewer); the
// client pool has VANTOR_BENCH_CLIENT_THREADS threads (default 2).
//
// Needs the test MariaDB and Redis: eval "$(scripts/services.sh env)". The rows live in
// private copies of the three databases that are dropped at the end.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "AnchorServers.h"
#include "BenchEnvironment.h"
#include "Program.h"
#include "data/Helpers.h"
#include "data/Statements.h"
#include "data/UserService.h"
#include "host/Host.h"
#include "host/WorkerPool.h"
#include "protocol/PacketType.h"
#include "protocol/packet_auth.pb.h"
#include "servers/StatusListener.h"
#include "servers/VantorServerListener.h"
#include "support/FixedConfiguration.h"

namespace VantorServer::ServersBench {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kHeartbeatConnections = 64;
constexpr int kStatusConcurrency = 50;
// Also the number of seeded accounts, so the coroutine or thread with index i can use account i
// without sharing it.
constexpr int kRoadConcurrency = 32;

using Bench::AnchorServer;
using Bench::Env;

// An unset variable gives the fallback. A set one is raised to at least 1, so "0" or a text that
// atoi reads as 0 gives 1 and not the fallback.
unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* value = std::getenv(name);
  return value ? static_cast<unsigned>(std::max(1, std::atoi(value))) : fallback;
}

// ---- Databases ------------------------------------------------------------------------------

class Admin {
 public:
  // TCP is forced because the client library would otherwise take a host named localhost as a
  // request for the Unix socket and ignore the port.
  Admin() {
    mysql_ = mysql_init(nullptr);
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
    // No default database is chosen, so the statements name theirs in full until CopyProcedure
    // issues its USE.
    if (!mysql_real_connect(mysql_, Env("VANTOR_TEST_MYSQL_HOST").c_str(), Env("VANTOR_TEST_MYSQL_USER").c_str(),
                            Env("VANTOR_TEST_MYSQL_PASSWORD").c_str(), nullptr,
                            static_cast<unsigned>(std::stoul(Env("VANTOR_TEST_MYSQL_PORT"))), nullptr,
                            CLIENT_MULTI_RESULTS | CLIENT_MULTI_STATEMENTS)) {
      throw std::runtime_error(std::string("connect: ") + mysql_error(mysql_));
    }
  }
  ~Admin() { mysql_close(mysql_); }
  // Throws with the server's message and the first 200 characters of the statement, enough to
  // recognise it.
  void Exec(const std::string& sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
      throw std::runtime_error(std::string(mysql_error(mysql_)) + " in: " + sql.substr(0, 200));
    }
    // Each result has to be taken off the connection, even if nobody wants its rows: the library
    // refuses the next command while one is pending.
    do {
      if (MYSQL_RES* result = mysql_store_result(mysql_)) mysql_free_result(result);
    } while (mysql_next_result(mysql_) == 0);
  }

 private:
  MYSQL* mysql_;
};

// `extra` is appended as it stands, so it must bring its own leading semicolon, as ";Allow User
// Variables=true" does.
std::string ConnectionString(const std::string& database, const std::string& extra = "") {
  return "Server=" + Env("VANTOR_TEST_MYSQL_HOST") + ";Port=" + Env("VANTOR_TEST_MYSQL_PORT") +
         ";User ID=" + Env("VANTOR_TEST_MYSQL_USER") + ";Password='" + Env("VANTOR_TEST_MYSQL_PASSWORD") +
         "';Database=" + database + extra;
}

// ---- Environment ----------------------------------------------------------------------------

class Environment {
 public:
  static Environment* Get() {
    return Bench::MakeOnce<Environment>([] {
      // Checked before the constructor runs, so that a missing setup gives a readable message
      // before a database is created.
      if (Env("VANTOR_TEST_MYSQL_HOST").empty() || Env("VANTOR_TEST_REDIS_HOST").empty()) {
        throw std::runtime_error("VANTOR_TEST_* not set: eval \"$(scripts/services.sh env)\"");
      }
      // The constructor is private, which rules out std::make_unique.
      return std::unique_ptr<Environment>(new Environment());
    });
  }
  // The host goes first, so that the servers are gone before their databases are dropped. After
  // Stop the reset has nothing left to do.
  ~Environment() {
    host_.reset();
    // A destructor must not let an exception out, and both the connection and the DROP can throw,
    // so a failed cleanup leaves the databases behind silently.
    try {
      Admin admin;
      for (const auto* name : {&user_, &vantor_, &game_}) admin.Exec("DROP DATABASE IF EXISTS `" + *name + "`");
    } catch (...) {
    }
  }

  // The environment if it has been made, else none.
  static Environment* Existing() { return existing_; }

  // Ends every thread before the process exits: the servers' loops would otherwise run on
  // while the statics they use are destroyed.
  void Stop() {
    // The clients go before the servers they talk to. The anchor pool is stopped before the two
    // anchor servers are destroyed, and freed after them because they were built on a reference to
    // it. The accessors that dereference these pointers must not be called afterwards.
    client_.reset();
    host_.reset();
    if (anchors_) anchors_->Stop();
    echo_.reset();
    writeClose_.reset();
    anchors_.reset();
  }

  std::uint16_t GamePort() const { return gamePort_; }
  std::uint16_t StatusPort() const { return statusPort_; }
  std::uint16_t EchoPort() const { return echo_->Port(); }
  std::uint16_t WriteClosePort() const { return writeClose_->Port(); }
  WorkerPool& Client() { return *client_; }
  WorkerPool& Servers() { return host_->Workers(); }
  Host& ServerHost() { return *host_; }
  const std::string& VantorDb() const { return vantor_; }
  const std::string& GameDb() const { return game_; }
  static std::string Account(int i) { return "bench_road_" + std::to_string(i); }
  static std::string Password(int i) { return "road-password-" + std::to_string(i); }
  // Name, password and id are all computed from the index, so the seeding and the clients agree
  // without a lookup: account 31 is bench_road_31 with id 5031.
  static std::uint64_t AccountUid(int i) { return 5000 + static_cast<std::uint64_t>(i); }

 private:
  Environment() {
    std::random_device random;
    // The random part, at most nine digits, keeps runs on one server apart: 123 gives
    // qx_s123_user, qx_s123_vantor and qx_s123_game.
    const std::string tag = "qx_s" + std::to_string(random() % 1000000000u);
    user_ = tag + "_user";
    vantor_ = tag + "_vantor";
    game_ = tag + "_game";
    Admin admin;
    for (const auto* name : {&user_, &vantor_, &game_}) {
      // Tables made with LIKE keep the collation of their source columns. The default set here
      // counts for the procedure, whose string parameters take it unless they declare their own.
      admin.Exec("CREATE DATABASE `" + *name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin");
    }
    // LIKE copies columns and indexes but no rows, so the source databases must exist on the
    // server, while their contents do not affect the measurement.
    admin.Exec("CREATE TABLE `" + user_ + "`.user_tb LIKE qx_user_db.user_tb");
    for (const char* table : {"account_tb", "world_tb", "server_tb"}) {
      admin.Exec("CREATE TABLE `" + vantor_ + "`." + table + " LIKE qx_vantor_db." + table);
    }
    for (const char* table : {"account_auth_tb", "character_tb"}) {
      admin.Exec("CREATE TABLE `" + game_ + "`." + table + " LIKE qx_game_db." + table);
    }
    // This also changes the default database and the sql_mode of the admin connection, so the
    // inserts below run in strict mode.
    CopyProcedure(admin);
    // Roads selects world 3, so it must be among these. The number of worlds also enters the row
    // count that BM_RoadStatementsDirect checks.
    admin.Exec("INSERT INTO `" + vantor_ + "`.world_tb (WorldUID, WorldState, WorldName, OrderNum) VALUES "
               "(3, 1, 'Aster', 10), (7, 2, 'Boreal', 20)");
    admin.Exec("INSERT INTO `" + vantor_ + "`.server_tb (WorldUID, ServerType, PublicServerIP, PublicServerPort) "
               "VALUES (3, 3, '10.0.0.3', 32003), (7, 3, '10.0.0.7', 32007)");
    // One id ties the account together across the three databases: i = 0 gives 5000 in account_tb,
    // user_tb and character_tb.
    for (int i = 0; i < kRoadConcurrency; ++i) {
      const std::string id = std::to_string(AccountUid(i));
      admin.Exec("INSERT INTO `" + vantor_ + "`.account_tb (AccountUID, AccountName) VALUES (" + id + ", '" +
                 Account(i) + "')");
      // Stored as a hash of the same Password(i) that BM_Road and BM_UserServiceLogin later pass
      // in clear to Login.
      admin.Exec("INSERT INTO `" + user_ + "`.user_tb (AccountUID, Username, PasswordHash) VALUES (" + id + ", '" +
                 Account(i) + "', '" + Helpers::Hash(Password(i)) + "')");
      // Two characters for each account, which the row count in BM_RoadStatementsDirect relies on.
      admin.Exec("INSERT INTO `" + game_ + "`.character_tb (AccountUID, Class, CharacterName, Lev, LogoutTime) "
                 "VALUES (" + id + ", 3, 'Rook', 41, '2024-05-06 07:08:09'), (" + id +
                 ", 5, 'Wren', 7, '2023-01-01 00:00:00')");
    }

    // Port 0 lets the system pick free ports, so the bench can run beside other servers. The ports
    // really taken are read back from the listeners below.
    Program::Config = std::make_shared<Testing::FixedConfiguration>(std::vector<std::pair<std::string, std::string>>{
        {"ConnectionStrings:qx_user_db", ConnectionString(user_)},
        {"ConnectionStrings:qx_vantor_db", ConnectionString(vantor_, ";Allow User Variables=true")},
        {"ConnectionStrings:qx_game_db", ConnectionString(game_)},
        {"ConnectionStrings:redis", Env("VANTOR_TEST_REDIS_HOST") + ":" + Env("VANTOR_TEST_REDIS_PORT")},
        {"VantorServerIPAddress", "127.0.0.1"},
        {"VantorServerListenPort", "0"},
        {"StatusServerIPAddress", "127.0.0.1"},
        {"StatusServerPort", "0"},
    });
    HostBuilder builder({});
    builder.AddConfiguration(Program::Config);
    // The production threshold (Information) with nowhere to write: the servers' work is
    // measured, not the console's.
    builder.Logging().ClearProviders();
    Program::SetupDependencyInjections(builder);
    host_ = builder.Build();
    auto listener = host_->Services().GetRequiredService<VantorServerListener>();
    listener->Start();
    gamePort_ = listener->LocalEndPoint().port();
    auto status = host_->Services().GetRequiredService<StatusListener>();
    status->Start();
    // The status server has no endpoint until it listens, which may be after Start has returned.
    // The wait is at most 500 times 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && !status->LocalEndPoint(); ++i) std::this_thread::sleep_for(10ms);
    if (!status->LocalEndPoint()) throw std::runtime_error("the status server did not listen");
    statusPort_ = status->LocalEndPoint()->port();

    // The anchors get as many threads as the servers' pool, otherwise the comparison would measure
    // the thread counts.
    anchors_ = std::make_unique<WorkerPool>(static_cast<unsigned>(host_->Workers().Size()));
    echo_ = std::make_unique<AnchorServer>(*anchors_, &Bench::EchoConnection);
    writeClose_ = std::make_unique<Bench::AcceptWriteCloseServer>(*anchors_);
    client_ = std::make_unique<WorkerPool>(EnvNumber("VANTOR_BENCH_CLIENT_THREADS", 2));
    // Set last, so that a constructor that throws leaves it null and main does not try to stop a
    // half-built environment.
    existing_ = this;
  }

  // Takes the one procedure out of the schema script, so that the bench runs the same text as the
  // real database, but creates it in the private copy.
  void CopyProcedure(Admin& admin) {
    std::ifstream in(std::string(VANTOR_SOURCE_DIR) + "/sql/02_qx_vantor_db.sql", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t start = text.find("CREATE OR REPLACE PROCEDURE AccountLogin_Get_Vantor");
    // A missing start is passed on as a missing end, so one check covers both.
    const std::size_t end = start == std::string::npos ? start : text.find("END$$", start);
    if (end == std::string::npos) throw std::runtime_error("procedure not found in sql/02_qx_vantor_db.sql");
    // The procedure's name in the script has no database in front, so the default database decides
    // where it is created.
    admin.Exec("USE `" + vantor_ + "`");
    // The server stores the sql_mode in force at creation with the procedure and uses it at each
    // call, whatever mode the caller has. It therefore has to be set before the CREATE.
    admin.Exec("SET SESSION sql_mode = 'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'");
    // The 3 keeps END and drops the $$ after it, which is a delimiter for the command-line client
    // and not SQL. With start 100 and end 900 the length is 803.
    admin.Exec(text.substr(start, end + 3 - start));
  }

  static inline Environment* existing_ = nullptr;
  std::string user_, vantor_, game_;
  std::unique_ptr<Host> host_;
  std::uint16_t gamePort_ = 0, statusPort_ = 0;
  // Members are destroyed in reverse order, so declaring the pool before the two anchor servers
  // keeps it alive longer than they are.
  std::unique_ptr<WorkerPool> anchors_;
  std::unique_ptr<AnchorServer> echo_;
  std::unique_ptr<Bench::AcceptWriteCloseServer> writeClose_;
  std::unique_ptr<WorkerPool> client_;
};

// ---- Client ---------------------------------------------------------------------------------

std::vector<std::uint8_t> ClientFrame(PacketType command, const std::string& payload = "") {
  // The header takes 17 bytes: the size of the whole frame at offset 0, the command at offset 5,
  // and zero in the rest. A payload of 40 bytes gives a frame of 57 with 57 in the size field; a
  // heartbeat is the bare 17.
  std::vector<std::uint8_t> frame(17 + payload.size(), 0);
  const std::uint32_t size = static_cast<std::uint32_t>(frame.size());
  std::memcpy(frame.data(), &size, 4);
  const std::uint16_t cmd = static_cast<std::uint16_t>(command);
  std::memcpy(frame.data() + 5, &cmd, 2);
  std::memcpy(frame.data() + 17, payload.data(), payload.size());
  return frame;
}

// The next frame other than the server's periodic heartbeat; its payload in `payload`.
asio::awaitable<std::uint16_t> ReadReply(tcp::socket& socket, std::string& payload) {
  while (true) {
    std::array<std::uint8_t, 17> header;
    co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
    std::uint32_t size = 0;
    std::uint16_t command = 0;
    std::memcpy(&size, header.data(), 4);
    std::memcpy(&command, header.data() + 5, 2);
    // The size field counts the header too: 57 means that 40 bytes follow. Whatever the string
    // held from an earlier reply is overwritten.
    payload.resize(size - 17);
    co_await asio::async_read(socket, asio::buffer(payload), asio::use_awaitable);
    // The payload of a heartbeat has been read as well by now, so the stream stands at the start
    // of the next frame when the loop goes round.
    if (command != static_cast<std::uint16_t>(PacketType::VANTOR_CLIENT_HEARTBEAT)) co_return command;
  }
}

// Runs `session(i)` for every i below `count` on the client pool and waits for all.
template <class Session>
void RunAll(int count, Session session) {
  // The callable runs on the calling thread and only the coroutine it returns runs on the pool.
  // The call blocks, so it must not be made from a pool thread, but sessions may refer to the
  // caller's locals while it waits.
  auto& client = Environment::Get()->Client();
  std::vector<std::future<void>> running;
  for (int i = 0; i < count; ++i) {
    // Session i gets the index with which HeartbeatRoundTrips opened socket i, so a socket is used
    // on the context it was made for.
    running.push_back(asio::co_spawn(client.Context(static_cast<std::size_t>(i)), session(i), asio::use_future));
  }
  // get() rethrows what the session threw, so a refused or broken session surfaces here and is not
  // counted as work done.
  for (auto& one : running) one.get();
}

tcp::endpoint Loopback(std::uint16_t port) { return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port); }

// ---- Heartbeat round trips ------------------------------------------------------------------

constexpr int kRoundTrips = 200;

asio::awaitable<void> HeartbeatRound(tcp::socket& socket) {
  // Built once and only read afterwards, so the coroutines on the different client threads can
  // share it.
  static const std::vector<std::uint8_t> kHeartbeat = ClientFrame(PacketType::CLIENT_VANTOR_HEARTBEAT);
  std::array<std::uint8_t, 17> reply;
  // One request is outstanding per connection: the next is sent when 17 bytes have come back. The
  // command is not looked at, so the same loop serves the game server and the echo server.
  for (int i = 0; i < kRoundTrips; ++i) {
    co_await asio::async_write(socket, asio::buffer(kHeartbeat), asio::use_awaitable);
    co_await asio::async_read(socket, asio::buffer(reply), asio::use_awaitable);
  }
}

void HeartbeatRoundTrips(benchmark::State& state, bool gameServer) {
  Environment* environment = Bench::GetOrSkip<Environment>(state);
  if (!environment) return;
  const std::uint16_t port = gameServer ? environment->GamePort() : environment->EchoPort();
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  // Connecting is done before the timed loop and the connections are kept for all iterations, so
  // only round trips are measured.
  for (int i = 0; i < kHeartbeatConnections; ++i) {
    sockets.push_back(std::make_unique<tcp::socket>(environment->Client().Context(static_cast<std::size_t>(i))));
    sockets.back()->connect(Loopback(port));
    // Without this, Nagle's algorithm may hold back a small frame until earlier data is
    // acknowledged, and the delay would count as server time.
    sockets.back()->set_option(tcp::no_delay(true));
  }
  std::this_thread::sleep_for(100ms);
  if (gameServer) {
    // The first heartbeat of each connection comes unasked.
    for (auto& socket : sockets) {
      std::array<std::uint8_t, 17> first;
      // Left unread, this frame would satisfy the first read of HeartbeatRound, and each later
      // read would get the answer to the request before it.
      asio::read(*socket, asio::buffer(first));
    }
  }
  for (auto _ : state) {
    RunAll(kHeartbeatConnections, [&](int i) { return HeartbeatRound(*sockets[static_cast<std::size_t>(i)]); });
  }
  // One item is one round trip, so an iteration counts 64 * 200 = 12,800.
  state.SetItemsProcessed(state.iterations() * kHeartbeatConnections * kRoundTrips);
}
// Real time, because the work happens on other threads while this one waits and uses hardly any
// CPU time.
BENCHMARK_CAPTURE(HeartbeatRoundTrips, GameServer, true)->UseRealTime()->MinTime(2);
BENCHMARK_CAPTURE(HeartbeatRoundTrips, EchoServer, false)->UseRealTime()->MinTime(2);

// ---- Status answers -------------------------------------------------------------------------

constexpr int kStatusRound = 40;

asio::awaitable<void> StatusRound(std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  std::array<char, 64> answer;
  for (int i = 0; i < kStatusRound; ++i) {
    // The socket lives for one answer and is closed before the next connect, so each coroutine
    // holds at most one connection.
    tcp::socket socket(executor);
    co_await socket.async_connect(Loopback(port), asio::use_awaitable);
    std::size_t total = 0;
    while (true) {
      // The server's close is the normal end of an answer. as_tuple delivers it as a value, where
      // use_awaitable alone would throw.
      auto [error, n] = co_await socket.async_read_some(asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      total += n;
      if (error) break;
    }
    // Any error ends the reading, so the length decides whether there was an answer: a connection
    // closed with nothing sent gives 0 and throws.
    if (total < 9) throw std::runtime_error("short status answer");
  }
}

void StatusAnswers(benchmark::State& state, bool statusServer) {
  Environment* environment = Bench::GetOrSkip<Environment>(state);
  if (!environment) return;
  const std::uint16_t port = statusServer ? environment->StatusPort() : environment->WriteClosePort();
  for (auto _ : state) RunAll(kStatusConcurrency, [&](int) { return StatusRound(port); });
  state.SetItemsProcessed(state.iterations() * kStatusConcurrency * kStatusRound);
}
// A fixed number of rounds: every answer leaves a closed connection in TIME_WAIT, and the
// ephemeral ports of one machine run out after a few tens of thousands.
BENCHMARK_CAPTURE(StatusAnswers, StatusServer, true)->UseRealTime()->Iterations(8);
// Each of the two servers gets 50 * 40 * 8 = 16,000 connections, so both must keep the same number
// of rounds.
BENCHMARK_CAPTURE(StatusAnswers, AcceptWriteClose, false)->UseRealTime()->Iterations(8);

// ---- The whole road -------------------------------------------------------------------------

constexpr int kRoads = 10;

// The marker "token":" is 9 characters long, hence the 9. The key is taken as a fixed 38
// characters and not up to the closing quote, so a change in the token's length has to be made
// here too. An answer without a token throws with its text.
std::string LoginKey(const std::string& answer) {
  const auto at = answer.find("\"token\":\"");
  if (at == std::string::npos) throw std::runtime_error("login failed: " + answer);
  return answer.substr(at + 9, 38);
}

// The key is taken by value, so the coroutine keeps its own copy across suspensions.
asio::awaitable<void> Roads(int i, std::string key) {
  auto executor = co_await asio::this_coro::executor;
  TavoMobile::CLIENT_VANTOR_SERVICE_AUTH auth;
  auth.set_player_key(Environment::Account(i));
  auth.set_token_id(key);
  TavoMobile::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO both;
  both.set_account_uid(Environment::AccountUid(i));
  TavoMobile::CLIENT_VANTOR_SELECT_WORLD select;
  select.set_world_id(3);
  // The three frames are the same for each road, so they are built once and the client's encoding
  // stays out of the loop.
  const auto authFrame = ClientFrame(PacketType::CLIENT_VANTOR_SERVICE_AUTH, auth.SerializeAsString());
  const auto bothFrame = ClientFrame(PacketType::CLIENT_VANTOR_WORLD_AND_CHARACTER_INFO, both.SerializeAsString());
  const auto selectFrame = ClientFrame(PacketType::CLIENT_VANTOR_SELECT_WORLD, select.SerializeAsString());
  std::string payload;
  for (int road = 0; road < kRoads; ++road) {
    tcp::socket socket(executor);
    co_await socket.async_connect(Loopback(Environment::Get()->GamePort()), asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    co_await asio::async_write(socket, asio::buffer(authFrame), asio::use_awaitable);
    // Only the command of the reply is checked; the payload is read but not decoded, which keeps
    // the client cheap. The next request waits for this reply, so a road is strictly sequential.
    if (co_await ReadReply(socket, payload) != 152) throw std::runtime_error("service authentication refused");
    co_await asio::async_write(socket, asio::buffer(bothFrame), asio::use_awaitable);
    if (co_await ReadReply(socket, payload) != 181) throw std::runtime_error("no worlds and characters");
    co_await asio::async_write(socket, asio::buffer(selectFrame), asio::use_awaitable);
    if (co_await ReadReply(socket, payload) != 157) throw std::runtime_error("no world selection");
  }
}

void BM_Road(benchmark::State& state) {
  Environment* environment = Bench::GetOrSkip<Environment>(state);
  if (!environment) return;
  // A fresh key per account, issued as the HTTP login issues it, from the client's address.
  std::vector<std::string> keys;
  auto users = environment->ServerHost().Services().GetRequiredService<UserService>();
  for (int i = 0; i < kRoadConcurrency; ++i) {
    // The logins run one after another on the servers' pool, before the timed loop, so their cost
    // is not part of the road. Each key then serves all roads of its account.
    std::future<std::string> answer =
        asio::co_spawn(environment->Servers().Context(0),
                       users->Login(Environment::Account(i), Environment::Password(i), asio::ip::make_address("127.0.0.1")),
                       asio::use_future);
    keys.push_back(LoginKey(answer.get()));
  }
  for (auto _ : state) RunAll(kRoadConcurrency, [&](int i) { return Roads(i, keys[static_cast<std::size_t>(i)]); });
  // One item is one road, 32 * 10 = 320 per iteration, which makes the rate comparable with
  // BM_RoadStatementsDirect, where an item is one Run.
  state.SetItemsProcessed(state.iterations() * kRoadConcurrency * kRoads);
}
BENCHMARK(BM_Road)->UseRealTime()->MinTime(3);

// ---- The road's statements straight through Connector/C -------------------------------------

// One thread's own connections with the road's statements prepared once: what the database
// does for one road, with nothing of the game-client server around it.
class DirectRoad {
 public:
  DirectRoad(Environment& environment, int i) : name_(Environment::Account(i)), accountUid_(Environment::AccountUid(i)) {
    vantor_ = Bench::ConnectDirect(environment.VantorDb());
    game_ = Bench::ConnectDirect(environment.GameDb());
    accountUidStatement_ = Prepare(vantor_, "SELECT AccountUID FROM account_tb WHERE AccountName = ? ");
    worlds_ = Prepare(vantor_, std::string(Statements::kWorldList));
    // Connector/C knows only positional parameters, so the server's named one is turned into a
    // question mark.
    characters_ = Prepare(game_, ReplaceParameter(std::string(Statements::kCharacterList), "@accountUid"));
    // The outputs go into session variables, which exist only on this connection. The statement
    // that reads them must therefore be prepared on the same one.
    call_ = Prepare(vantor_,
                    "CALL AccountLogin_Get_Vantor "
                    "(?,?,?,@_AccountUID,@_AccountGrade,@_BlockReason,@_BlockEndTime,@_Result)");
    outputs_ = Prepare(vantor_,
                       "SELECT @_AccountUID as 'AccountUID', @_AccountGrade as 'AccountGrade',@_BlockReason as "
                       "'BlockReason',@_BlockEndTime as 'BlockEndTime',@_Result as 'Result'");
  }
  ~DirectRoad() {
    // Statements are closed while their connection is still open, so that the server can be told
    // to release them.
    for (MYSQL_STMT* statement : {accountUidStatement_, worlds_, characters_, call_, outputs_}) mysql_stmt_close(statement);
    mysql_close(vantor_);
    mysql_close(game_);
  }

  // The statements of one road in the server's order: service authentication (account id,
  // worlds; the key comes from the map), worlds and characters, world selection (the
  // procedure, its outputs, worlds). Returns the rows read.
  int Run() {
    int rows = 0;
    // The binds hold pointers to this length and to the name, not copies, so both must live until
    // the last statement using them has run.
    unsigned long nameLength = name_.size();
    MYSQL_BIND name{};
    name.buffer_type = MYSQL_TYPE_STRING;
    // The bind takes a non-const pointer for input and output alike; for a parameter the library
    // only reads it.
    name.buffer = const_cast<char*>(name_.data());
    name.buffer_length = nameLength;
    name.length = &nameLength;
    rows += RunStatement(accountUidStatement_, &name);
    rows += RunStatement(worlds_, nullptr);
    rows += RunStatement(worlds_, nullptr);
    unsigned long long uid = accountUid_;
    MYSQL_BIND account{};
    account.buffer_type = MYSQL_TYPE_LONGLONG;
    account.buffer = &uid;
    account.is_unsigned = 1;
    rows += RunStatement(characters_, &account);
    unsigned char type = 2;
    static const std::string kSdk = "PC";
    unsigned long sdkLength = kSdk.size();
    MYSQL_BIND call[3]{};
    call[0].buffer_type = MYSQL_TYPE_TINY;
    call[0].buffer = &type;
    call[0].is_unsigned = 1;
    // Copies the bind but not what it points to, so the procedure gets the same name buffer as the
    // first statement.
    call[1] = name;
    call[2].buffer_type = MYSQL_TYPE_STRING;
    call[2].buffer = const_cast<char*>(kSdk.data());
    call[2].buffer_length = sdkLength;
    call[2].length = &sdkLength;
    rows += RunStatement(call_, call);
    // Has to come after the call on the same connection, since it reads the variables that the
    // call has just set.
    rows += RunStatement(outputs_, nullptr);
    rows += RunStatement(worlds_, nullptr);
    return rows;
  }

 private:
  static std::string ReplaceParameter(std::string sql, const std::string& name) {
    // Replaces the first occurrence only: "x = @accountUid" becomes "x = ?". If the name is
    // missing, find gives npos and replace throws std::out_of_range.
    sql.replace(sql.find(name), name.size(), "?");
    return sql;
  }

  static MYSQL_STMT* Prepare(MYSQL* mysql, const std::string& sql) {
    MYSQL_STMT* statement = mysql_stmt_init(mysql);
    if (mysql_stmt_prepare(statement, sql.data(), sql.size()) != 0) {
      throw std::runtime_error(std::string(mysql_stmt_error(statement)) + " in: " + sql);
    }
    return statement;
  }

  // Executes, then reads every row of every result (each column as text, as a row mapper
  // would have to look at it) and drains the results that follow (a CALL's status).
  static int RunStatement(MYSQL_STMT* statement, MYSQL_BIND* parameters) {
    // A null `parameters` means a statement without question marks, so binding is skipped.
    if ((parameters && mysql_stmt_bind_param(statement, parameters) != 0) || mysql_stmt_execute(statement) != 0) {
      throw std::runtime_error(mysql_stmt_error(statement));
    }
    int rows = 0;
    do {
      const unsigned columns = mysql_stmt_field_count(statement);
      // In a do-while loop, continue goes to the condition, so a result without columns, such as
      // the status of a CALL, is passed over and the next one is still fetched.
      if (columns == 0) continue;
      std::vector<MYSQL_BIND> out(columns);
      // The vectors get their full size here and do not grow, so the pointers stored in the binds
      // below stay valid.
      std::vector<std::array<char, 128>> buffers(columns);
      std::vector<unsigned long> lengths(columns);
      std::vector<my_bool> nulls(columns);
      for (unsigned c = 0; c < columns; ++c) {
        // Asking for a string makes the library convert numbers and dates to text.
        out[c].buffer_type = MYSQL_TYPE_STRING;
        out[c].buffer = buffers[c].data();
        out[c].buffer_length = buffers[c].size();
        out[c].length = &lengths[c];
        out[c].is_null = &nulls[c];
      }
      mysql_stmt_bind_result(statement, out.data());
      while (true) {
        const int fetched = mysql_stmt_fetch(statement);
        // A value longer than 128 bytes makes the fetch report truncation, which is neither of
        // these two, so the row still counts. An error ends the loop like the end of data, and the
        // missing rows show in the total.
        if (fetched == 1 || fetched == MYSQL_NO_DATA) break;
        ++rows;
      }
      // The rows are read straight from the connection without being stored first, so the result
      // must be finished before the next one or another statement can use it.
      mysql_stmt_free_result(statement);
    } while (mysql_stmt_next_result(statement) == 0);
    return rows;
  }

  const std::string name_;
  const std::uint64_t accountUid_;
  MYSQL* vantor_;
  MYSQL* game_;
  MYSQL_STMT* accountUidStatement_;
  MYSQL_STMT* worlds_;
  MYSQL_STMT* characters_;
  MYSQL_STMT* call_;
  MYSQL_STMT* outputs_;
};

// The anchor of BM_Road: its seven statements on 32 threads, each with its own connections.
void BM_RoadStatementsDirect(benchmark::State& state) {
  Environment* environment = Bench::GetOrSkip<Environment>(state);
  if (!environment) return;
  // The library runs this function once on each of the 32 threads, and the thread index picks the
  // account. Connecting and preparing happen before the timed loop.
  DirectRoad road(*environment, state.thread_index());
  for (auto _ : state) {
    // The account id gives 1 row, the world list 2 rows three times, the characters 2, the call
    // itself none and its outputs 1: 1 + 6 + 2 + 0 + 1 = 10. A change to the seeded worlds or
    // characters changes this number.
    if (road.Run() != 10) state.SkipWithError("the road's statements did not give their rows");
  }
  // Each thread reports its own roads and the library adds them up.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoadStatementsDirect)->Threads(kRoadConcurrency)->UseRealTime()->MinTime(3);

// Holding the shared_ptr by value keeps the service alive for as long as the coroutine runs.
asio::awaitable<void> Logins(std::shared_ptr<UserService> users, int i) {
  for (int n = 0; n < kRoads; ++n) {
    // The key is not used; LoginKey is called because it throws when the answer has no token, so a
    // refused login cannot pass as a fast one.
    LoginKey(co_await users->Login(Environment::Account(i), Environment::Password(i), asio::ip::make_address("127.0.0.1")));
  }
}

// The HTTP login at the same concurrency on the servers' pool: one UserService per login in
// flight, as every request builds its own.
void BM_UserServiceLogin(benchmark::State& state) {
  Environment* environment = Bench::GetOrSkip<Environment>(state);
  if (!environment) return;
  std::vector<std::shared_ptr<UserService>> users;
  for (int i = 0; i < kRoadConcurrency; ++i) {
    users.push_back(environment->ServerHost().Services().GetRequiredService<UserService>());
  }
  for (auto _ : state) {
    std::vector<std::future<void>> running;
    for (int i = 0; i < kRoadConcurrency; ++i) {
      // Spawned on the servers' pool and not through RunAll, which would put the work of the login
      // on the client threads.
      running.push_back(asio::co_spawn(environment->Servers().Context(static_cast<std::size_t>(i)),
                                       Logins(users[static_cast<std::size_t>(i)], i), asio::use_future));
    }
    for (auto& one : running) one.get();
  }
  state.SetItemsProcessed(state.iterations() * kRoadConcurrency * kRoads);
}
BENCHMARK(BM_UserServiceLogin)->UseRealTime()->MinTime(3);

}  // namespace VantorServer::ServersBench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Existing and not Get, so that a run whose filter chose no benchmark, or whose environment
  // failed, does not build one just to stop it.
  if (auto* environment = VantorServer::ServersBench::Environment::Existing()) environment->Stop();
  return 0;
}
