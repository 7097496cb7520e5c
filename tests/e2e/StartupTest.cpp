// Start-up and shutdown of the built server, run as a child process from a copy of the
// executable in a folder of its own, so that "ExceptionLog.txt" beside it can be checked.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "integration/RedisTestServer.h"
#include "support/ServerFolderTest.h"
#include "support/ChildProcess.h"
#include "support/Files.h"

namespace VantorServer {
namespace {

namespace fs = std::filesystem;
using Testing::ChildProcess;
using namespace std::chrono_literals;

using Testing::ReadFile;
using Testing::WriteFile;

// Whether `text` holds `shape` at `position`, where '#' in the shape stands for any digit.
bool HasShapeAt(const std::string& text, std::size_t position, std::string_view shape) {
  if (position > text.size() || text.size() - position < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[position + i];
    if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
  }
  return true;
}

// The keys a process needs to get through start-up: the test Redis, and free ports for the
// status and game-client servers.
std::string ServerKeys() {
  const auto redis = Testing::SharedRedis::FromEnvironment();
  return R"("ConnectionStrings": { "redis": ")" + (redis ? redis->EndPoint() : std::string("127.0.0.1:1")) +
         R"(" }, "StatusServerPort": )" + std::to_string(Testing::FreePort()) +
         R"(, "VantorServerListenPort": )" + std::to_string(Testing::FreePort());
}

constexpr std::string_view kReportHead = "\r\n[##/##/#### ##:##:##] Unhandled Exception occured: ";

class StartupTest : public Testing::ServerFolderTest {
 protected:
  StartupTest() : ServerFolderTest("vantor-startup-") {}

};

// "\r\n[MM/dd/yyyy HH:mm:ss] Unhandled Exception occured: <message>\r\nStack Track: ...\r\n"
void ExpectCrashReport(const ChildProcess& child, const fs::path& exceptionLog, const std::string& message) {
  EXPECT_EQ(child.TermSignal(), SIGABRT) << child.Out() << child.Err();
  EXPECT_TRUE(HasShapeAt(child.Out(), 0, kReportHead)) << child.Out();
  EXPECT_NE(child.Out().find("Unhandled Exception occured: " + message + "\r\nStack Track: "), std::string::npos)
      << child.Out();

  const std::string logged = ReadFile(exceptionLog);
  ASSERT_FALSE(logged.empty()) << "no " << exceptionLog;
  EXPECT_TRUE(HasShapeAt(logged, 0, kReportHead)) << logged;
  EXPECT_EQ(logged.substr(logged.size() - 2), "\r\n");
  // Standard output carries the report followed by one more CR LF; the file ends with it.
  ASSERT_GE(child.Out().size(), 2u);
  const std::string report = child.Out().substr(0, child.Out().size() - 2);
  EXPECT_EQ(child.Out().substr(report.size()), "\r\n");
  ASSERT_GE(logged.size(), report.size());
  EXPECT_EQ(logged.substr(logged.size() - report.size()), report);

  EXPECT_EQ(child.Err().rfind("Unhandled Exception: VantorServer.", 0), 0u) << child.Err();
  EXPECT_NE(child.Err().find(message), std::string::npos);
}

TEST_F(StartupTest, MissingConfigFileIsReportedBesideTheExecutable) {
  ChildProcess child(exe_, {}, Work());
  child.Wait();
  const std::string path = fs::canonical(Work()).string() + "/config.json";
  ExpectCrashReport(child, root_ / "bin" / "ExceptionLog.txt",
                    "The configuration file 'config.json' was not found and is not optional. "
                    "The expected physical path was '" + path + "'.");
  EXPECT_FALSE(fs::exists(Work() / "ExceptionLog.txt"));
  EXPECT_EQ(child.Out().find("Vantor Server"), std::string::npos) << "no banner before the failure";

  // A second crash appends; the file is never truncated.
  ChildProcess again(exe_, {}, Work());
  again.Wait();
  const std::string logged = ReadFile(root_ / "bin" / "ExceptionLog.txt");
  EXPECT_NE(logged.find("occured"), logged.rfind("occured"));
}

TEST_F(StartupTest, BrokenConfigFilesNameTheFileAndTheCause) {
  const std::string path = fs::canonical(Work()).string() + "/config.json";
  struct Case {
    std::string text;
    std::string cause;
  };
  const Case cases[] = {
      {"{ \"LogsPath\": ", "Could not parse the JSON file."},
      {"[1, 2]", "Top-level JSON element must be an object. Instead, 'Array' was found."},
      {"{ \"LogsPath\": \"a\", \"logspath\": \"b\" }", "A duplicate key 'logspath' was found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(Work() / "config.json", c.text);
    ChildProcess child(exe_, {}, Work());
    child.Wait();
    ExpectCrashReport(child, root_ / "bin" / "ExceptionLog.txt",
                      "Failed to load configuration from file '" + path + "'.");
    EXPECT_NE(child.Err().find(c.cause), std::string::npos) << child.Err();
  }
}

TEST_F(StartupTest, UnusableLogsPathEndsStartUp) {
  WriteFile(Work() / "blocker", "a file, not a folder");
  WriteFile(Work() / "config.json", R"({ "LogsPath": "blocker/logs" })");
  ChildProcess child(exe_, {}, Work());
  child.Wait();
  EXPECT_EQ(child.TermSignal(), SIGABRT);
  EXPECT_NE(child.Out().find("] Unhandled Exception occured: "), std::string::npos) << child.Out();
  EXPECT_NE(child.Out().find("blocker/logs"), std::string::npos) << child.Out();
  EXPECT_TRUE(fs::exists(root_ / "bin" / "ExceptionLog.txt"));
}

TEST_F(StartupTest, UnknownLogLevelEndsStartUp) {
  WriteFile(Work() / "config.json", R"({ "Logging": { "LogLevel": { "Default": "Loud" } } })");
  ChildProcess child(exe_, {}, Work());
  child.Wait();
  ExpectCrashReport(child, root_ / "bin" / "ExceptionLog.txt",
                    "Configuration value 'Loud' for category 'Default' is unsupported.");
}

TEST_F(StartupTest, DefaultConsoleLogShowsTheBannerAndStopsOnSigint) {
  WriteFile(Work() / "config.json", "{ " + ServerKeys() + " }");
  ChildProcess child(exe_, {}, Work());
  ASSERT_TRUE(child.WaitForOutput("Application started.", 20s)) << child.Out() << child.Err();
  child.Signal(SIGINT);
  child.Wait();
  EXPECT_TRUE(child.Exited());
  EXPECT_EQ(child.ExitCode(), 0);
  EXPECT_NE(child.Out().find("info: Program[0]\n      ===============================\n"
                             "info: Program[0]\n      =         Vantor Server        =\n"
                             "info: Program[0]\n      ===============================\n"
                             "info: Program[0]\n      BitConverter is Little Endian\n"),
            std::string::npos)
      << child.Out();
  EXPECT_NE(child.Out().find("Application is shutting down..."), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "bin" / "ExceptionLog.txt"));
}

TEST_F(StartupTest, LogsPathGivesOneLineConsoleAndDailyFileAndStopsOnSigterm) {
  WriteFile(Work() / "config.json", R"({ "logspath": "logs/today", )" + ServerKeys() + " }");
  ChildProcess child(exe_, {}, Work());
  ASSERT_TRUE(child.WaitForOutput("Application started.", 20s)) << child.Out() << child.Err();
  const std::string bannerLine = " info: Program[0] =         Vantor Server        =\r\n";
  const std::size_t banner = child.Out().find(bannerLine);
  ASSERT_NE(banner, std::string::npos) << child.Out();
  EXPECT_TRUE(banner >= 19 && HasShapeAt(child.Out(), banner - 19, "####-##-## ##:##:##")) << child.Out();
  // The writer makes its first pass about a second after it starts.
  std::this_thread::sleep_for(1500ms);
  child.Signal(SIGTERM);
  child.Wait();
  EXPECT_EQ(child.ExitCode(), 0);

  ASSERT_TRUE(fs::is_directory(Work() / "logs" / "today"));
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(Work() / "logs" / "today")) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name.size() == 31 && HasShapeAt(name, 0, "####-##-##_VantorServer_Log.txt")) << name;
  const std::string content = ReadFile(files[0]);
  EXPECT_TRUE(HasShapeAt(content, 0, "##/##/#### ##:##:## Information: ===============================\n")) << content;
  EXPECT_NE(content.find(" Information: BitConverter is Little Endian\n"), std::string::npos);
}

// A log shipper that restarts closes the reading end of the server's standard output: every
// console line fails from then on (here from the start), while the server goes on, its file
// log gets every entry, and SIGINT still ends it with status 0. The shutdown line itself goes
// to the dead console and into the file log's queue, which is not written out at exit.
TEST_F(StartupTest, ConsoleReaderGoneLeavesTheServerRunning) {
  WriteFile(Work() / "config.json", R"({ "LogsPath": "logs", )" + ServerKeys() + " }");
  ChildProcess child(exe_, {}, Work());
  child.CloseOutput();

  std::string logged;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (logged.find("Information: Application started.") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && child.Running()) {
    std::this_thread::sleep_for(100ms);
    if (!fs::is_directory(Work() / "logs")) continue;
    for (const auto& entry : fs::directory_iterator(Work() / "logs")) logged = ReadFile(entry.path());
  }
  ASSERT_NE(logged.find("Information: Application started."), std::string::npos) << logged;
  EXPECT_NE(logged.find(" Information: BitConverter is Little Endian\n"), std::string::npos) << logged;
  EXPECT_TRUE(child.Running());

  child.Signal(SIGINT);
  child.Wait();
  EXPECT_TRUE(child.Exited()) << "ended by signal " << child.TermSignal();
  EXPECT_EQ(child.ExitCode(), 0);
  EXPECT_EQ(child.Err(), "");
  EXPECT_FALSE(fs::exists(root_ / "bin" / "ExceptionLog.txt"));
}

TEST_F(StartupTest, BrokenSettingsFileEndsStartUpBeforeConfigJsonIsRead) {
  const std::string path = fs::canonical(Work()).string() + "/appsettings.json";
  WriteFile(Work() / "appsettings.json", "{ \"Logging\": { \"LogLevel\": ");
  for (const bool withConfigJson : {true, false}) {
    SCOPED_TRACE(withConfigJson);
    if (withConfigJson) WriteFile(Work() / "config.json", R"({ "LogsPath": "logs" })");
    ChildProcess child(exe_, {}, Work());
    child.Wait();
    ExpectCrashReport(child, root_ / "bin" / "ExceptionLog.txt",
                      "Failed to load configuration from file '" + path + "'.");
    EXPECT_NE(child.Err().find("Could not parse the JSON file."), std::string::npos) << child.Err();
    EXPECT_EQ(child.Err().find("config.json"), std::string::npos) << child.Err();
    EXPECT_FALSE(fs::exists(Work() / "logs"));
    fs::remove(Work() / "config.json");
  }
}

TEST_F(StartupTest, ChangedSettingsFileLowersLevelsWithoutRestart) {
  WriteFile(Work() / "config.json", "{ " + ServerKeys() + " }");
  WriteFile(Work() / "appsettings.json", R"({ "Logging": { "LogLevel": { "Default": "Warning", "Program": "Information" } } })");
  ChildProcess child(exe_, {}, Work());
  ASSERT_TRUE(child.WaitForOutput("BitConverter is Little Endian", 20s)) << child.Out() << child.Err();
  // The host reaches its run meanwhile; its first line is below the level of the file.
  EXPECT_FALSE(child.WaitForOutput("Application started.", 300ms)) << child.Out();

  // Saved as editors do: a new file renamed over the old one.
  WriteFile(Work() / "appsettings.json.new", R"({ "Logging": { "LogLevel": { "Default": "Debug" } } })");
  fs::rename(Work() / "appsettings.json.new", Work() / "appsettings.json");
  // A Debug line of the settings watcher itself, then an Information line of the host's
  // lifetime logger, made at start-up under the level Warning.
  EXPECT_TRUE(child.WaitForOutput("Reloaded the settings files in " + fs::canonical(Work()).string() + ".", 20s))
      << child.Out() << child.Err();
  child.Signal(SIGINT);
  child.Wait();
  EXPECT_TRUE(child.Exited());
  EXPECT_EQ(child.ExitCode(), 0);
  EXPECT_NE(child.Out().find("info: VantorServer.Hosting.Lifetime[0]\n      Application is shutting down...\n"),
            std::string::npos)
      << child.Out();
}

TEST_F(StartupTest, NumbersBeyondADoubleDoNotEndStartUp) {
  WriteFile(Work() / "config.json", R"({ "Huge": 1e400, "Long": )" + std::string(400, '7') +
                                        ", " + ServerKeys() + " }");
  ChildProcess child(exe_, {}, Work());
  ASSERT_TRUE(child.WaitForOutput("Application started.", 20s)) << child.Out() << child.Err();
  child.Signal(SIGINT);
  child.Wait();
  EXPECT_EQ(child.ExitCode(), 0);
}

}  // namespace
}  // namespace VantorServer
