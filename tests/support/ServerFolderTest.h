// The fixture of end-to-end tests that run the built server: a folder of the test's own with
// bin/ holding a copy of the executable (its ExceptionLog.txt lands beside it) and work/, the
// server's working directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace VantorServer::Testing {

// The Redis of the test services when there is one; a server that needs only its address
// gets one where nothing answers.
inline std::string RedisText() {
  const char* host = std::getenv("VANTOR_TEST_REDIS_HOST");
  const char* port = std::getenv("VANTOR_TEST_REDIS_PORT");
  if (host && port) return std::string(host) + ":" + port;
  return "127.0.0.1:1";
}

class ServerFolderTest : public ::testing::Test {
 protected:
  explicit ServerFolderTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    root_ = fs::temp_directory_path() / (prefix_ + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "work");
    exe_ = root_ / "bin" / "VantorServer";
    fs::copy_file(VANTOR_SERVER_EXE, exe_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path Work() const { return root_ / "work"; }

  std::filesystem::path root_;
  std::filesystem::path exe_;

 private:
  std::string prefix_;
};

}  // namespace VantorServer::Testing
