#include "host/CrashHandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/Exception.h"
#include "host/logging/ConsoleLogProcessor.h"

#include "support/Files.h"
#include "support/SystemErrors.h"

namespace VantorServer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Testing::ReadFile;

// Standard output of the dying child goes into a file that the test can read afterwards.
void RedirectStandardOutput(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

// Death tests fork without exec ("fast" style), so the child sees the paths set up here.
// Only one test writes "ExceptionLog.txt", as the tests of this file may run in parallel.
class CrashHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exceptionLog_ = CrashHandler::ExceptionLogPath();
    stdout_ = fs::temp_directory_path() / ("vantor-crash-stdout-" + std::to_string(::getpid()));
    fs::remove(stdout_);
  }
  void TearDown() override { fs::remove(stdout_); }

  fs::path exceptionLog_;
  fs::path stdout_;
};

TEST_F(CrashHandlerTest, ReportText) {
  DateTimeParts time;
  time.Year = 2026;
  time.Month = 12;
  time.Day = 14;
  time.Hour = 21;
  time.Minute = 18;
  time.Second = 1;
  EXPECT_EQ(CrashHandler::BuildReport("The configuration file 'config.json' was not found.", "   at A.B()\n   at main",
                                      time),
            "\r\n[12/14/2026 21:18:01] Unhandled Exception occured: The configuration file 'config.json' was not "
            "found.\r\nStack Track:    at A.B()\n   at main\r\n");
  EXPECT_EQ(CrashHandler::BuildReport("M", "", time), "\r\n[12/14/2026 21:18:01] Unhandled Exception occured: M\r\nStack Track: \r\n");
}

TEST_F(CrashHandlerTest, ExceptionLogLiesBesideTheExecutable) {
  const fs::path executable = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(fs::path(CrashHandler::ExceptionLogPath()), executable.parent_path() / "ExceptionLog.txt");
}

TEST_F(CrashHandlerTest, FailFastWritesOnlyTheStandardErrorLine) {
  EXPECT_EXIT(
      {
        RedirectStandardOutput(stdout_);
        CrashHandler::FailFast(std::runtime_error("task failed"));
      },
      ::testing::KilledBySignal(SIGABRT), "^Unhandled Exception: std.runtime_error: task failed\r\n$");
  EXPECT_EQ(ReadFile(stdout_), "");
}

TEST_F(CrashHandlerTest, ReportGoesToStandardOutputAndTheExceptionLog) {
  fs::remove(exceptionLog_);
  EXPECT_EXIT(
      {
        RedirectStandardOutput(stdout_);
        CrashHandler::ReportAndTerminate(Exception("config missing"));
      },
      ::testing::KilledBySignal(SIGABRT), "Unhandled Exception: VantorServer.Exception: config missing\n   at ");
  const std::string report = ReadFile(exceptionLog_);
  EXPECT_EQ(report.rfind("\r\n[", 0), 0u) << report;
  EXPECT_NE(report.find("] Unhandled Exception occured: config missing\r\nStack Track:    at "), std::string::npos)
      << report;
  EXPECT_EQ(report.substr(report.size() - 2), "\r\n");
  EXPECT_EQ(ReadFile(stdout_), report + "\r\n");

  // An exception escaping the top of a thread crashes the same way, and the log grows.
  EXPECT_EXIT(
      {
        RedirectStandardOutput(stdout_);
        CrashHandler::Install();
        std::thread([] { throw std::runtime_error("listener failed"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "Unhandled Exception: std.runtime_error: listener failed\r\n");
  const std::string both = ReadFile(exceptionLog_);
  EXPECT_EQ(both.rfind(report, 0), 0u);
  EXPECT_NE(both.find("] Unhandled Exception occured: listener failed\r\nStack Track: \r\n", report.size()),
            std::string::npos)
      << both;

  // The networking library's failure: its message, without the library's source location.
  EXPECT_EXIT(
      {
        RedirectStandardOutput(stdout_);
        CrashHandler::ReportAndTerminate(Testing::BindToBusyPortFailure());
      },
      ::testing::KilledBySignal(SIGABRT), "^Unhandled Exception: boost.system.system_error: Address already in use\r\n$");
  EXPECT_NE(ReadFile(stdout_).find("] Unhandled Exception occured: Address already in use\r\nStack Track: \r\n"),
            std::string::npos)
      << ReadFile(stdout_);

  // Console lines logged before the failure and not yet written by the console's own thread
  // (a slow console here) come before the report, in their order.
  EXPECT_EXIT(
      {
        RedirectStandardOutput(stdout_);
        auto* console = new ConsoleLogProcessor([](std::string_view text) {
          std::this_thread::sleep_for(200ms);
          (void)!::write(STDOUT_FILENO, text.data(), text.size());
        });
        console->EnqueueLine("banner 1");
        console->EnqueueLine("banner 2");
        CrashHandler::ReportAndTerminate(Exception("after the banner"));
      },
      ::testing::KilledBySignal(SIGABRT), "Unhandled Exception: VantorServer.Exception: after the banner");
  const std::string ordered = ReadFile(stdout_);
  EXPECT_EQ(ordered.rfind("banner 1\nbanner 2\n\r\n[", 0), 0u) << ordered;
  EXPECT_NE(ordered.find("] Unhandled Exception occured: after the banner\r\n"), std::string::npos) << ordered;
  fs::remove(exceptionLog_);
}

// Standard output refusing the report ends the outputs there: nothing is appended to
// "ExceptionLog.txt" (another test of this file may write it meanwhile, so the check looks for
// this test's own message), and the standard error line and the abort still come.
TEST_F(CrashHandlerTest, RefusedStandardOutputSkipsTheExceptionLog) {
  struct Case {
    const char* name;
    void (*breakStandardOutput)();
  };
  const Case cases[] = {
      {"reader gone", [] {
         int pipe[2];
         if (::pipe(pipe) != 0) std::abort();
         ::close(pipe[0]);
         ::dup2(pipe[1], STDOUT_FILENO);
         ::close(pipe[1]);
       }},
      {"descriptor closed", [] { ::close(STDOUT_FILENO); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = std::string("standard output refused, ") + c.name + " " + std::to_string(::getpid());
    EXPECT_EXIT(
        {
          c.breakStandardOutput();
          CrashHandler::ReportAndTerminate(std::runtime_error(message));
        },
        ::testing::KilledBySignal(SIGABRT), "^Unhandled Exception: std.runtime_error: " + message + "\r\n$");
    EXPECT_EQ(ReadFile(exceptionLog_).find(message), std::string::npos);
  }
}

// Started without a standard output, the process must not hand its number to the next file
// it opens (console lines would land there); and a write to a pipe whose reader has gone
// fails instead of ending the process.
TEST_F(CrashHandlerTest, InstallIgnoresSigpipeAndFillsMissingStandardDescriptors) {
  EXPECT_EXIT(
      {
        ::close(STDOUT_FILENO);
        CrashHandler::Install();
        const int next = ::open("/proc/self/exe", O_RDONLY);
        struct sigaction action {};
        ::sigaction(SIGPIPE, nullptr, &action);
        int pipe[2];
        if (::pipe(pipe) != 0) std::_Exit(10);
        ::close(pipe[0]);
        const bool refused = ::write(pipe[1], "x", 1) < 0 && errno == EPIPE;
        const bool devNull = fs::read_symlink("/proc/self/fd/1") == "/dev/null";
        std::_Exit(next != STDOUT_FILENO && devNull && action.sa_handler == SIG_IGN && refused ? 0 : 20);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace VantorServer
