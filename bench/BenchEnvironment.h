// What the benchmarks that need the test services share: their environment (databases,
// servers, worker threads) is made once for the process, a benchmark that cannot have it is
// skipped with the reason, and anchors reach the test database straight through Connector/C.
#pragma once

#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace VantorServer::Bench {

// Makes the T with `make` on the first call; later calls give the same object, or the error
// of the first try again.
template <class T, class Make>
T* MakeOnce(Make make) {
  static std::once_flag once;
  static std::unique_ptr<T> instance;
  static std::string error;
  std::call_once(once, [&] {
    try {
      instance = make();
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  if (!instance) throw std::runtime_error(error);
  return instance.get();
}

// T::Get(), or none after marking the benchmark skipped with the reason.
template <class T>
T* GetOrSkip(benchmark::State& state) {
  try {
    return T::Get();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

// The variable's value, or empty.
inline std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A Connector/C connection to the test database server (VANTOR_TEST_MYSQL_*), with
// `database` as the default one unless it is empty; throws when it cannot connect.
inline MYSQL* ConnectDirect(const std::string& database) {
  MYSQL* mysql = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(mysql, Env("VANTOR_TEST_MYSQL_HOST").c_str(), Env("VANTOR_TEST_MYSQL_USER").c_str(),
                          Env("VANTOR_TEST_MYSQL_PASSWORD").c_str(), database.empty() ? nullptr : database.c_str(),
                          static_cast<unsigned>(std::stoul(Env("VANTOR_TEST_MYSQL_PORT"))), nullptr,
                          CLIENT_MULTI_RESULTS)) {
    std::string error = mysql_error(mysql);
    mysql_close(mysql);
    throw std::runtime_error("connect: " + error);
  }
  return mysql;
}

}  // namespace VantorServer::Bench
