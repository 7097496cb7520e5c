#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "host/DateTimeFormat.h"
#include "host/logging/FileLogger.h"
#include "host/logging/FileLoggerProvider.h"

#include "support/Files.h"

namespace VantorServer {
namespace {

namespace fs = std::filesystem;

using Testing::ReadFile;

bool HasThreadNamed(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) return true;
  }
  return false;
}

// The real writer thread, with the real clock: an entry reaches the day's file within a
// pass or two, without anyone calling Process.
TEST(FileLoggerWorkerTest, WriterThreadAppendsQueuedEntries) {
  const fs::path directory = fs::temp_directory_path() / ("vantor-filelog-worker-" + std::to_string(::getpid()));
  fs::remove_all(directory);
  auto logger = FileLoggerProvider(directory.string()).CreateLogger("VantorServer.Worker");
  EXPECT_TRUE(HasThreadNamed("File logger wor"));  // the kernel keeps 15 characters

  logger->Log(LogEntry{LogLevel::Information, "VantorServer.Worker", 0, "written by the worker", nullptr});
  std::string content;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Entries go into the file of the day of the pass, which may have turned meanwhile.
    for (const auto& file : fs::directory_iterator(directory)) content += ReadFile(file.path());
    if (content.find("written by the worker") != std::string::npos) break;
    content.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(content.find(" Information: written by the worker\n"), std::string::npos) << content;
  fs::remove_all(directory);
  // The test process then ends although the writer thread never does.
}

}  // namespace
}  // namespace VantorServer
