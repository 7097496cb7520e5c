// Redis for integration tests: a private redis-server that a test starts, kills and starts
// again on the same port, the shared one that scripts/services.sh runs, and a small blocking
// client for writing the keys that the code under test reads.
#pragma once

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/FreePort.h"

namespace VantorServer::Testing {

// A blocking client for preparing data; every failure throws.
class RedisTestClient {
 public:
  RedisTestClient(const std::string& host, std::uint16_t port, std::optional<std::string> password = std::nullopt) {
    const timeval timeout{5, 0};
    context_.reset(redisConnectWithTimeout(host.c_str(), port, timeout));
    if (!context_ || context_->err) {
      throw std::runtime_error("test client cannot connect to " + host + ":" + std::to_string(port) + ": " +
                               (context_ ? context_->errstr : "out of memory"));
    }
    redisSetTimeout(context_.get(), timeout);
    if (password) Command({"AUTH", *password});
  }

  // Returns the reply as text (status, string or integer); nil gives "(nil)".
  std::string Command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(context_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data()));
    if (reply == nullptr) throw std::runtime_error(std::string("test client: ") + context_->errstr);
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> owned(reply, &freeReplyObject);
    switch (reply->type) {
      case REDIS_REPLY_ERROR:
        throw std::runtime_error("test client: " + args.front() + ": " + std::string(reply->str, reply->len));
      case REDIS_REPLY_INTEGER:
        return std::to_string(reply->integer);
      case REDIS_REPLY_NIL:
        return "(nil)";
      case REDIS_REPLY_STRING:
      case REDIS_REPLY_STATUS:
        return std::string(reply->str, reply->len);
      default:
        return "(other)";
    }
  }

  void Set(int database, const std::string& key, const std::string& value) {
    Command({"SELECT", std::to_string(database)});
    Command({"SET", key, value});
  }
  void Delete(int database, const std::string& key) {
    Command({"SELECT", std::to_string(database)});
    Command({"DEL", key});
  }

 private:
  std::unique_ptr<redisContext, decltype(&redisFree)> context_{nullptr, &redisFree};
};

// The shared server of scripts/services.sh, from VANTOR_TEST_REDIS_HOST and _PORT.
struct SharedRedis {
  std::string Host;
  std::uint16_t Port = 0;

  static std::optional<SharedRedis> FromEnvironment() {
    const char* host = std::getenv("VANTOR_TEST_REDIS_HOST");
    const char* port = std::getenv("VANTOR_TEST_REDIS_PORT");
    if (host == nullptr || port == nullptr || *host == '\0' || *port == '\0') return std::nullopt;
    return SharedRedis{host, static_cast<std::uint16_t>(std::stoi(port))};
  }
  std::string EndPoint() const { return Host + ":" + std::to_string(Port); }
};

// A redis-server of the test's own, on a port of its own, without persistence, so that a
// test may stop and restart it without disturbing anyone else.
class RedisTestServer {
 public:
  explicit RedisTestServer(std::vector<std::string> extraArguments = {}, std::uint16_t port = 0)
      : reserved_(port == 0 ? std::make_unique<ReservedPort>() : nullptr),
        port_(port == 0 ? reserved_->Port() : port),
        extraArguments_(std::move(extraArguments)) {
    char pattern[] = "/tmp/vs-redis-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot create a folder for redis-server");
    directory_ = pattern;
  }
  ~RedisTestServer() {
    Kill();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  RedisTestServer(const RedisTestServer&) = delete;
  RedisTestServer& operator=(const RedisTestServer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string EndPoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // Starts the server and waits until it answers PING.
  void Start() {
    if (pid_ > 0) return;
    const char* configured = std::getenv("VANTOR_TEST_REDIS_SERVER_BIN");
    const std::string binary = configured && *configured ? configured : "redis-server";
    std::vector<std::string> args = {binary,   "--port",       std::to_string(port_),
                                     "--bind", "127.0.0.1",    "--save",
                                     "",       "--appendonly", "no",
                                     "--dir",  directory_,     "--daemonize",
                                     "no",     "--logfile",    directory_ + "/redis.log"};
    args.insert(args.end(), extraArguments_.begin(), extraArguments_.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      // The server must not outlive a crashed test, nor hold the test's output open.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("redis-server (" + binary + ") ended at start; see " + directory_ + "/redis.log");
      }
      try {
        RedisTestClient(host_, port_, password_).Command({"PING"});
        return;
      } catch (const std::runtime_error& e) {
        // A server that requires a password answers, just not to PING: it is up.
        if (std::string(e.what()).find("NOAUTH") != std::string::npos) return;
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("redis-server did not answer in 20 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Ends the server abruptly, as a crash would; its data is gone.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  RedisTestClient Client(std::optional<std::string> password = std::nullopt) const {
    return RedisTestClient(host_, port_, password ? password : password_);
  }
  // For servers started with --requirepass: the password that Start and Client use.
  void UsePassword(std::string password) { password_ = std::move(password); }

 private:
  std::string host_ = "127.0.0.1";
  // Refuses while the server is down, and no other test draws the port meanwhile.
  std::unique_ptr<ReservedPort> reserved_;
  std::uint16_t port_;
  std::vector<std::string> extraArguments_;
  std::string directory_;
  std::optional<std::string> password_;
  pid_t pid_ = -1;
};

}  // namespace VantorServer::Testing
