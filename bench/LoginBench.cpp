// The two statements of a login (credential check on user_tb, key upsert on account_auth_tb)
// at concurrency 32: first straight through Connector/C prepared statements (32 threads,
// one MYSQL handle each: the anchor), then through MySQLRepository (32 logins in flight,
// coroutines on a worker pool driving the client library without blocking), and last the whole
// UserService::Login (limiter, new key in the game database and the map) the same way.
//
// The logins run on the server's worker pool, one thread per core the process may use;
// VANTOR_BENCH_WORKERS sets another number. See README.md for running it beside the database
// on separate cores.
//
// Needs the test MariaDB: eval "$(scripts/services.sh env)". The rows live in private
// copies of qx_user_db and qx_game_db that are dropped at the end.
//
// To compare another login path at the same concurrency, add a benchmark shaped like
// BM_LoginStatementsRepository: kConcurrency coroutines on Environment::Get()->Worker(i),
// each logging in User(i) kRound times per iteration.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "BenchEnvironment.h"
#include "data/Helpers.h"
#include "data/MySQLRepository.h"
#include "data/Statements.h"
#include "data/UserService.h"
#include "data/WorldService.h"
#include "host/configuration/Configuration.h"
#include "host/ProgramState.h"
#include "host/WorkerPool.h"
#include "support/FixedConfiguration.h"

namespace VantorServer::LoginBench {

constexpr int kConcurrency = 32;

using Bench::Env;

void Exec(MYSQL* mysql, const std::string& sql) {
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(mysql));
}

struct Account {
  std::string Name;
  std::string Password;
  std::uint64_t Id = 0;
};

// Private databases with kConcurrency registered users, made once for the process.
class Environment {
 public:
  static Environment* Get() {
    return Bench::MakeOnce<Environment>([] {
      if (Env("VANTOR_TEST_MYSQL_HOST").empty()) throw std::runtime_error("VANTOR_TEST_MYSQL_* not set: eval \"$(scripts/services.sh env)\"");
      return std::unique_ptr<Environment>(new Environment());
    });
  }

  ~Environment() {
    try {
      MYSQL* admin = Bench::ConnectDirect("");
      Exec(admin, "DROP DATABASE IF EXISTS `" + userDb_ + "`");
      Exec(admin, "DROP DATABASE IF EXISTS `" + gameDb_ + "`");
      mysql_close(admin);
    } catch (...) {
    }
  }

  const Account& User(int index) const { return accounts_[static_cast<std::size_t>(index) % accounts_.size()]; }
  const std::string& UserDb() const { return userDb_; }
  const std::string& GameDb() const { return gameDb_; }
  // The network threads of the process, as the server runs them: login i on the context
  // that a server would give its i-th connection.
  boost::asio::io_context& Worker(int i) { return workers_->Context(static_cast<std::size_t>(i)); }

  std::string ConnectionString(const std::string& database) const {
    return "Server=" + Env("VANTOR_TEST_MYSQL_HOST") + ";Port=" + Env("VANTOR_TEST_MYSQL_PORT") +
           ";User ID=" + Env("VANTOR_TEST_MYSQL_USER") + ";Password='" + Env("VANTOR_TEST_MYSQL_PASSWORD") +
           "';Database=" + database;
  }

 private:
  Environment() {
    std::random_device random;
    const std::string tag = "qx_b" + std::to_string(random() % 1000000000u);
    userDb_ = tag + "_user";
    gameDb_ = tag + "_game";
    MYSQL* admin = Bench::ConnectDirect("");
    Exec(admin, "CREATE DATABASE `" + userDb_ + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin");
    Exec(admin, "CREATE DATABASE `" + gameDb_ + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin");
    Exec(admin, "CREATE TABLE `" + userDb_ + "`.user_tb LIKE qx_user_db.user_tb");
    Exec(admin, "CREATE TABLE `" + gameDb_ + "`.account_auth_tb LIKE qx_game_db.account_auth_tb");
    for (int i = 0; i < kConcurrency; ++i) {
      Account account{"bench_user_" + std::to_string(i), "bench-password-" + std::to_string(i), 0};
      Exec(admin, "INSERT INTO `" + userDb_ + "`.user_tb (Username, PasswordHash, Email, Status) VALUES ('" +
                      account.Name + "', '" + Helpers::Hash(account.Password) + "', NULL, 0)");
      account.Id = mysql_insert_id(admin);
      accounts_.push_back(std::move(account));
    }
    mysql_close(admin);
    ProgramState::Config = std::make_shared<Testing::FixedConfiguration>(std::vector<std::pair<std::string, std::string>>{
        {"ConnectionStrings:qx_user_db", ConnectionString(userDb_)},
        {"ConnectionStrings:qx_game_db", ConnectionString(gameDb_)},
    });
    unsigned threads = 0;  // the server's default
    if (const char* override = std::getenv("VANTOR_BENCH_WORKERS")) threads = std::max(1, std::atoi(override));
    workers_ = std::make_unique<WorkerPool>(threads);
  }

 public:
  void Stop() { workers_->Stop(); }

 private:
  std::string userDb_, gameDb_;
  std::vector<Account> accounts_;
  std::unique_ptr<WorkerPool> workers_;
};

const Account& User(int index) { return Environment::Get()->User(index); }

// One thread's own connection with the login's statements prepared once.
class DirectLogin {
 public:
  explicit DirectLogin(Environment& environment) {
    user_ = Bench::ConnectDirect(environment.UserDb());
    game_ = Bench::ConnectDirect(environment.GameDb());
    check_ = Prepare(user_, "SELECT AccountUID FROM user_tb WHERE Username = ? AND PasswordHash = ?");
    upsert_ = Prepare(game_,
                      "INSERT INTO account_auth_tb (AccountUID, AuthKey, Expires) VALUES(?, ?, ?) ON DUPLICATE KEY "
                      "UPDATE AuthKey = ?, Expires=?");
    lastId_ = Prepare(game_, "SELECT LAST_INSERT_ID()");
  }
  ~DirectLogin() {
    for (MYSQL_STMT* statement : {check_, upsert_, lastId_}) mysql_stmt_close(statement);
    mysql_close(user_);
    mysql_close(game_);
  }

  // Credential check, then the key upsert and its LAST_INSERT_ID(): the statements of one login.
  std::int64_t Run(const Account& account, const std::string& key) {
    const std::string hash = Helpers::Hash(account.Password);
    MYSQL_BIND in[2]{};
    unsigned long lengths[2] = {account.Name.size(), hash.size()};
    in[0].buffer_type = MYSQL_TYPE_STRING;
    in[0].buffer = const_cast<char*>(account.Name.data());
    in[0].buffer_length = lengths[0];
    in[0].length = &lengths[0];
    in[1].buffer_type = MYSQL_TYPE_STRING;
    in[1].buffer = const_cast<char*>(hash.data());
    in[1].buffer_length = lengths[1];
    in[1].length = &lengths[1];
    long long accountUid = 0;
    const long long id = QueryOne(check_, in, &accountUid) ? accountUid : -1;
    if (id <= 0) throw std::runtime_error("credential check failed");

    MYSQL_TIME expires{};
    const auto now = std::chrono::system_clock::now() + std::chrono::minutes(1440);
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&t, &utc);
    expires.year = utc.tm_year + 1900;
    expires.month = utc.tm_mon + 1;
    expires.day = utc.tm_mday;
    expires.hour = utc.tm_hour;
    expires.minute = utc.tm_min;
    expires.second = utc.tm_sec;
    expires.time_type = MYSQL_TIMESTAMP_DATETIME;
    unsigned long keyLength = key.size();
    MYSQL_BIND up[5]{};
    up[0].buffer_type = MYSQL_TYPE_LONGLONG;
    up[0].buffer = &accountUid;
    up[0].is_unsigned = 1;
    for (int i : {1, 3}) {
      up[i].buffer_type = MYSQL_TYPE_STRING;
      up[i].buffer = const_cast<char*>(key.data());
      up[i].buffer_length = keyLength;
      up[i].length = &keyLength;
    }
    for (int i : {2, 4}) {
      up[i].buffer_type = MYSQL_TYPE_DATETIME;
      up[i].buffer = &expires;
    }
    if (mysql_stmt_bind_param(upsert_, up) != 0 || mysql_stmt_execute(upsert_) != 0) {
      throw std::runtime_error(mysql_stmt_error(upsert_));
    }
    long long lastId = 0;
    QueryOne(lastId_, nullptr, &lastId);
    return lastId;
  }

 private:
  static MYSQL_STMT* Prepare(MYSQL* mysql, const std::string& sql) {
    MYSQL_STMT* statement = mysql_stmt_init(mysql);
    if (mysql_stmt_prepare(statement, sql.data(), sql.size()) != 0) {
      throw std::runtime_error(mysql_stmt_error(statement));
    }
    return statement;
  }

  static bool QueryOne(MYSQL_STMT* statement, MYSQL_BIND* parameters, long long* value) {
    if ((parameters && mysql_stmt_bind_param(statement, parameters) != 0) || mysql_stmt_execute(statement) != 0) {
      throw std::runtime_error(mysql_stmt_error(statement));
    }
    MYSQL_BIND out{};
    my_bool isNull = 0;
    out.buffer_type = MYSQL_TYPE_LONGLONG;
    out.buffer = value;
    out.is_null = &isNull;
    mysql_stmt_bind_result(statement, &out);
    bool found = false;
    while (mysql_stmt_fetch(statement) == 0) found = found || !isNull;
    mysql_stmt_free_result(statement);
    return found;
  }

  MYSQL* user_;
  MYSQL* game_;
  MYSQL_STMT* check_;
  MYSQL_STMT* upsert_;
  MYSQL_STMT* lastId_;
};

// A new key per login, as a real login writes: the upsert then really changes the row. The
// anchor's keys cost next to nothing to make, so that the anchor measures the statements alone.
std::string NewKey() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  char text[39];
  const std::uint64_t a = random(), b = random();
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%04x-%012llx}", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return text;
}

void BM_LoginStatementsDirect(benchmark::State& state) {
  Environment* environment = Bench::GetOrSkip<Environment>(state);
  if (!environment) return;
  DirectLogin login(*environment);
  const Account& account = environment->User(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(login.Run(account, NewKey()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoginStatementsDirect)->Threads(kConcurrency)->UseRealTime()->MinTime(3);

// The same two statements through the repository, as UserService runs them.
boost::asio::awaitable<std::int64_t> RepositoryLogin(MySQLRepository& repository, const Account& account) {
  const std::int64_t id = co_await repository.ValidateUser(account.Name, account.Password);
  if (id <= 0) throw std::runtime_error("credential check failed");
  co_return co_await repository.SetAuthKey(static_cast<std::uint64_t>(id), NewKey(),
                                           std::chrono::system_clock::now() + std::chrono::minutes(1440));
}

// kConcurrency logins in flight on the worker pool, as HTTP handlers run them; one benchmark
// iteration is a round of kRound logins per coroutine, so that the rounds' joins cost little.
constexpr int kRound = 50;

// Each benchmark iteration: one round of `logins(i)` for every i of kConcurrency, all in flight
// at once on the worker pool.
template <class Logins>
void RunRounds(benchmark::State& state, Environment& environment, Logins logins) {
  for (auto _ : state) {
    std::vector<std::future<void>> round;
    for (int i = 0; i < kConcurrency; ++i) {
      round.push_back(boost::asio::co_spawn(environment.Worker(i), logins(i), boost::asio::use_future));
    }
    for (auto& login : round) login.get();
  }
  state.SetItemsProcessed(state.iterations() * kConcurrency * kRound);
}

boost::asio::awaitable<void> RepositoryLogins(MySQLRepository& repository, const Account& account) {
  for (int i = 0; i < kRound; ++i) co_await RepositoryLogin(repository, account);
}

void BM_LoginStatementsRepository(benchmark::State& state) {
  Environment* environment = Bench::GetOrSkip<Environment>(state);
  if (!environment) return;
  // One repository per login in flight, as every request builds its own services.
  std::vector<std::unique_ptr<MySQLRepository>> repositories;
  for (int i = 0; i < kConcurrency; ++i) repositories.push_back(std::make_unique<MySQLRepository>(nullptr));
  RunRounds(state, *environment, [&](int i) { return RepositoryLogins(*repositories[i], User(i)); });
}
BENCHMARK(BM_LoginStatementsRepository)->UseRealTime()->MinTime(3);


// A logger that keeps the production console's threshold (Information) but writes nowhere:
// the login's own work is measured, not the log's.
class DiscardingLogger : public ILogger {
 public:
  bool IsEnabled(LogLevel level) const override { return level >= LogLevel::Information; }
  void Write(LogLevel, int, std::string_view, std::span<const LogValue>, const std::exception*) override {}
};

boost::asio::awaitable<void> ServiceLogins(UserService& service, const Account& account) {
  const auto address = boost::asio::ip::make_address("10.1.2.3");
  for (int i = 0; i < kRound; ++i) {
    const std::string answer = co_await service.Login(account.Name, account.Password, address);
    if (answer.size() < 38) throw std::runtime_error("login failed: " + answer);
  }
}

// The whole HTTP login (limiter, credential check, new key stored in the game database and
// in the process-wide map) at the anchor's concurrency: one UserService per login in flight,
// each over its own repositories as the container builds them.
void BM_UserServiceLogin(benchmark::State& state) {
  Environment* environment = Bench::GetOrSkip<Environment>(state);
  if (!environment) return;
  auto logger = std::make_shared<DiscardingLogger>();
  std::vector<std::shared_ptr<UserService>> services;
  for (int i = 0; i < kConcurrency; ++i) {
    auto world = std::make_shared<WorldService>(std::make_shared<MySQLRepository>(logger), nullptr, logger);
    services.push_back(std::make_shared<UserService>(std::make_shared<MySQLRepository>(logger), world, logger));
  }
  RunRounds(state, *environment, [&](int i) { return ServiceLogins(*services[i], User(i)); });
}
BENCHMARK(BM_UserServiceLogin)->UseRealTime()->MinTime(3);

}  // namespace VantorServer::LoginBench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  try {
    VantorServer::LoginBench::Environment::Get()->Stop();
  } catch (...) {
  }
  return 0;
}
