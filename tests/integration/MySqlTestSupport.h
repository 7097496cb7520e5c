// What the MariaDB integration tests share: where the test server is (VANTOR_TEST_MYSQL_*),
// private copies of the three databases so that tests never see each other's rows, a
// direct admin connection for setting rows up, and a synchronous way to await a statement.
#pragma once

#include <gtest/gtest.h>
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/configuration/Configuration.h"
#include "host/logging/Logger.h"
#include "host/ProgramState.h"
#include "support/Await.h"
#include "support/FixedConfiguration.h"

namespace VantorServer::Testing {

inline std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

inline bool MySqlAvailable() { return !Env("VANTOR_TEST_MYSQL_HOST").empty(); }

#define VANTOR_REQUIRE_MYSQL()                                                                   \
  do {                                                                                           \
    if (!::VantorServer::Testing::MySqlAvailable())                                              \
      GTEST_FAIL() << "VANTOR_TEST_MYSQL_* not set: run the test script, or scripts/services.sh start and its env"; \
  } while (0)

// "Server=...;Port=...;User ID=...;Password=...;Database=<database>" + extra.
inline std::string ConnectionStringFor(const std::string& database, const std::string& extra = "") {
  std::string text = "Server=" + Env("VANTOR_TEST_MYSQL_HOST") + ";Port=" + Env("VANTOR_TEST_MYSQL_PORT") +
                     ";User ID=" + Env("VANTOR_TEST_MYSQL_USER") + ";Password='" + Env("VANTOR_TEST_MYSQL_PASSWORD") +
                     "'";
  if (!database.empty()) text += ";Database=" + database;
  if (!extra.empty()) text += ";" + extra;
  return text;
}

// A plain client connection for arranging rows, independent of the code under test.
class AdminConnection {
 public:
  AdminConnection() {
    mysql_ = mysql_init(nullptr);
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(mysql_, Env("VANTOR_TEST_MYSQL_HOST").c_str(), Env("VANTOR_TEST_MYSQL_USER").c_str(),
                            Env("VANTOR_TEST_MYSQL_PASSWORD").c_str(), nullptr,
                            static_cast<unsigned>(std::stoul(Env("VANTOR_TEST_MYSQL_PORT"))), nullptr,
                            CLIENT_MULTI_RESULTS)) {
      const std::string error = mysql_error(mysql_);
      mysql_close(mysql_);
      throw std::runtime_error("admin connection: " + error);
    }
  }
  ~AdminConnection() { mysql_close(mysql_); }
  AdminConnection(const AdminConnection&) = delete;
  AdminConnection& operator=(const AdminConnection&) = delete;

  void Exec(const std::string& sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
      throw std::runtime_error("admin: " + std::string(mysql_error(mysql_)) + " in: " + sql);
    }
    do {
      if (MYSQL_RES* result = mysql_store_result(mysql_)) mysql_free_result(result);
    } while (mysql_next_result(mysql_) == 0);
  }

  // The rows of a query, each column as text ("NULL" marks none).
  std::vector<std::vector<std::optional<std::string>>> Rows(const std::string& sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
      throw std::runtime_error("admin: " + std::string(mysql_error(mysql_)) + " in: " + sql);
    }
    std::vector<std::vector<std::optional<std::string>>> rows;
    MYSQL_RES* result = mysql_store_result(mysql_);
    if (!result) return rows;
    const unsigned columns = mysql_num_fields(result);
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
      const unsigned long* lengths = mysql_fetch_lengths(result);
      std::vector<std::optional<std::string>> values;
      for (unsigned i = 0; i < columns; ++i) {
        if (row[i]) values.emplace_back(std::string(row[i], lengths[i]));
        else values.emplace_back(std::nullopt);
      }
      rows.push_back(std::move(values));
    }
    mysql_free_result(result);
    return rows;
  }

  std::optional<std::string> Scalar(const std::string& sql) {
    auto rows = Rows(sql);
    if (rows.empty() || rows.front().empty()) return std::nullopt;
    return rows.front().front();
  }

  // A quoted SQL literal of arbitrary bytes, for arranging rows only.
  std::string Quote(const std::string& value) {
    std::string escaped(value.size() * 2 + 1, '\0');
    escaped.resize(mysql_real_escape_string(mysql_, escaped.data(), value.data(), value.size()));
    return "'" + escaped + "'";
  }

 private:
  MYSQL* mysql_ = nullptr;
};

// Private copies of qx_user_db, qx_vantor_db and qx_game_db (tables and the procedure) under
// fresh names, dropped again at the end. The user of the test server may create any
// database whose name begins "qx_".
class PrivateDatabases {
 public:
  PrivateDatabases() {
    std::random_device random;
    const std::string tag = "qx_t" + std::to_string(random() % 1000000000u);
    User = tag + "_user";
    Vantor = tag + "_vantor";
    Game = tag + "_game";
    Copy("qx_user_db", User, {"user_tb"});
    Copy("qx_vantor_db", Vantor, {"account_tb", "world_tb", "server_tb"});
    Copy("qx_game_db", Game, {"account_auth_tb", "character_tb"});
    CopyProcedure("02_qx_vantor_db.sql", Vantor, "AccountLogin_Get_Vantor");
  }
  ~PrivateDatabases() {
    for (const auto* name : {&User, &Vantor, &Game}) {
      try {
        admin_.Exec("DROP DATABASE IF EXISTS `" + *name + "`");
      } catch (...) {
      }
    }
  }

  void Clean() {
    for (const char* table : {"user_tb"}) admin_.Exec("TRUNCATE TABLE `" + User + "`." + table);
    for (const char* table : {"account_tb", "world_tb", "server_tb"}) {
      admin_.Exec("TRUNCATE TABLE `" + Vantor + "`." + table);
    }
    for (const char* table : {"account_auth_tb", "character_tb"}) admin_.Exec("TRUNCATE TABLE `" + Game + "`." + table);
  }

  AdminConnection& Admin() { return admin_; }

  std::string User, Vantor, Game;

 private:
  void Copy(const std::string& from, const std::string& to, std::initializer_list<const char*> tables) {
    admin_.Exec("CREATE DATABASE `" + to + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin");
    for (const char* table : tables) {
      admin_.Exec("CREATE TABLE `" + to + "`." + table + " LIKE `" + from + "`." + table);
    }
  }
  // The body comes from the schema file itself: the server shows a routine's text only to
  // its definer.
  void CopyProcedure(const std::string& file, const std::string& to, const std::string& name) {
    std::ifstream in(std::string(VANTOR_SOURCE_DIR) + "/sql/" + file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t start = text.find("CREATE OR REPLACE PROCEDURE " + name);
    const std::size_t end = start == std::string::npos ? start : text.find("END$$", start);
    if (end == std::string::npos) throw std::runtime_error("procedure " + name + " not found in sql/" + file);
    admin_.Exec("USE `" + to + "`");
    admin_.Exec("SET SESSION sql_mode = 'STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'");
    admin_.Exec(text.substr(start, end + 3 - start));
    admin_.Exec("SET SESSION sql_mode = DEFAULT");
  }

  AdminConnection admin_;
};

// A test suite on private copies of the three databases, made once per suite and cleaned
// before every test.
class PrivateDatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (MySqlAvailable()) databases_ = new PrivateDatabases();
  }
  static void TearDownTestSuite() {
    delete databases_;
    databases_ = nullptr;
  }
  void SetUp() override {
    VANTOR_REQUIRE_MYSQL();
    databases_->Clean();
  }

  // The connection strings of the copies, under the keys that "config.json" gives them.
  static std::vector<std::pair<std::string, std::string>> ConnectionStrings(bool withGameDb = true) {
    std::vector<std::pair<std::string, std::string>> values = {
        {"ConnectionStrings:qx_user_db", ConnectionStringFor(databases_->User)},
        {"ConnectionStrings:qx_vantor_db", ConnectionStringFor(databases_->Vantor, "Allow User Variables=true")},
    };
    if (withGameDb) values.emplace_back("ConnectionStrings:qx_game_db", ConnectionStringFor(databases_->Game));
    return values;
  }

  static inline PrivateDatabases* databases_ = nullptr;
};

// Keeps the template and the arguments of every entry, so that tests can look at both
// without depending on how a provider renders them.
class CapturingLogger : public ILogger {
 public:
  struct Entry {
    LogLevel Level;
    std::string Template;
    std::vector<LogValue> Args;
  };
  bool IsEnabled(LogLevel) const override { return true; }
  void Write(LogLevel level, int, std::string_view messageTemplate, std::span<const LogValue> args,
             const std::exception*) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{level, std::string(messageTemplate), std::vector<LogValue>(args.begin(), args.end())});
  }
  std::vector<Entry> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<std::string> Templates() {
    std::vector<std::string> templates;
    for (const auto& entry : Entries()) templates.push_back(entry.Template);
    return templates;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace VantorServer::Testing
