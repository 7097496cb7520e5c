// The host's reading of its settings files: at once when the builder is made, and again
// while it runs whenever "appsettings.json" or "appsettings.<environment>.json" changes,
// after which the subscribers to changes hear of it.
#include "host/Host.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/configuration/ConfigurationBuilder.h"
#include "host/configuration/ConfigurationChangeNotifier.h"
#include "host/configuration/ConfigurationException.h"
#include "host/configuration/ConfigurationFileWatcher.h"
#include "host/logging/LogCategory.h"
#include "support/Files.h"

namespace VantorServer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::WriteFile;

// Keeps the warnings and errors of the settings watcher's own category and counts all other
// entries, so that busy loggers do not fill memory.
class WatcherLogProvider : public ILoggerProvider {
 public:
  std::shared_ptr<IProviderLogger> CreateLogger(std::string_view category) override {
    return std::make_shared<Logger>(*this, category == LogCategoryOf<ConfigurationFileWatcher>());
  }
  int Reloads() {
    std::lock_guard lock(mutex_);
    return reloads_;
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  long Others() const { return others_.load(); }

 private:
  class Logger : public IProviderLogger {
   public:
    Logger(WatcherLogProvider& owner, bool keep) : owner_(owner), keep_(keep) {}
    void Log(const LogEntry& entry) override {
      if (!keep_) {
        ++owner_.others_;
        return;
      }
      std::lock_guard lock(owner_.mutex_);
      if (entry.Level < LogLevel::Warning) {
        ++owner_.reloads_;
        return;
      }
      owner_.messages_.push_back(std::string(LogLevelName(entry.Level)) + ": " + std::string(entry.Message));
    }

   private:
    WatcherLogProvider& owner_;
    bool keep_;
  };

  std::mutex mutex_;
  std::vector<std::string> messages_;
  int reloads_ = 0;  // the watcher's lines below Warning: each says that a reload went well
  std::atomic<long> others_{0};
};

// Runs each test in a scratch directory as the working directory, where the host looks for
// its settings files.
class HostTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vantor-hosttest-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(directory_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(directory_);
  }

  // Writes a new file and renames it over the old one, as most editors save.
  void Replace(const std::string& name, const std::string& text) {
    WriteFile(directory_ / (name + ".tmp"), text);
    fs::rename(directory_ / (name + ".tmp"), directory_ / name);
  }

  std::unique_ptr<Host> BuildHost(std::shared_ptr<WatcherLogProvider> provider,
                                  std::vector<std::pair<std::string, std::optional<std::string>>> configJson = {}) {
    HostBuilder builder({});
    builder.AddConfiguration(ConfigurationBuilder().AddInMemoryCollection(std::move(configJson)).Build());
    builder.Logging().ClearProviders();
    builder.Logging().AddProvider(std::move(provider));
    return builder.Build();
  }

  static bool Eventually(const std::function<bool()>& condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }

  fs::path directory_;
  fs::path previous_;
};

TEST_F(HostTest, BrokenSettingsFileEndsTheBuilderAsItIsMade) {
  WriteFile(directory_ / "appsettings.json", "{\"Logging\": ");
  try {
    HostBuilder builder({});
    FAIL() << "no failure";
  } catch (const ConfigurationException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to load configuration from file '" + (fs::current_path() / "appsettings.json").string() + "'.");
  }
  fs::remove(directory_ / "appsettings.json");
  WriteFile(directory_ / "appsettings.Production.json", "[]");
  EXPECT_THROW(HostBuilder({}), ConfigurationException);
}

TEST_F(HostTest, SettingsReadWhenTheBuilderIsMadeAreTheOnesItBuildsWith) {
  WriteFile(directory_ / "appsettings.json", R"({"Logging": {"LogLevel": {"Default": "Warning"}}, "A": "1"})");
  HostBuilder builder({});
  EXPECT_EQ(builder.Configuration().Get("A"), "1");
  builder.AddConfiguration(ConfigurationBuilder().AddInMemoryCollection({{"A", "2"}}).Build());
  EXPECT_EQ(builder.Configuration().Get("a"), "2");
}

TEST_F(HostTest, ChangedLevelsReachRunningLoggersWhileOtherThreadsLog) {
  WriteFile(directory_ / "appsettings.json", R"({"Logging": {"LogLevel": {"Default": "Warning"}}})");
  auto provider = std::make_shared<WatcherLogProvider>();
  // "config.json" is read once: its levels win and never change.
  auto host = BuildHost(provider, {{"Logging:LogLevel:Pinned", "Critical"}});
  auto& factory = *host->Services().GetRequiredService<LoggerFactory>();
  LoggerPtr logger = factory.CreateLogger("VantorServer.Sample");
  LoggerPtr pinned = factory.CreateLogger("Pinned");
  EXPECT_FALSE(logger->IsEnabled(LogLevel::Information));

  // Loggers of several threads read their levels throughout, while the watcher changes them.
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&, i] {
      LoggerPtr own = factory.CreateLogger("VantorServer.Writer" + std::to_string(i));
      while (!stop.load()) {
        own->LogDebug("debug {N}", i);
        logger->LogInformation("information {N}", i);
      }
    });
  }

  // Written in place.
  WriteFile(directory_ / "appsettings.json", R"({"Logging": {"LogLevel": {"Default": "Information"}}})");
  EXPECT_TRUE(Eventually([&] { return logger->IsEnabled(LogLevel::Information); }));
  EXPECT_FALSE(logger->IsEnabled(LogLevel::Debug));

  // Replaced by a rename; the level of "config.json" stays.
  Replace("appsettings.json", R"({"Logging": {"LogLevel": {"Default": "Debug", "Pinned": "Trace"}}})");
  EXPECT_TRUE(Eventually([&] { return logger->IsEnabled(LogLevel::Debug); }));
  EXPECT_FALSE(pinned->IsEnabled(LogLevel::Error));
  // At Debug, the watcher tells of each reload that went well.
  EXPECT_TRUE(Eventually([&] { return provider->Reloads() >= 1; }));

  // A broken file is logged, and the last good settings stay.
  WriteFile(directory_ / "appsettings.json", R"({"Logging": {"LogLevel": {"Default": "Error"})");
  EXPECT_TRUE(Eventually([&] { return !provider->Messages().empty(); }));
  ASSERT_EQ(provider->Messages().size(), 1u);
  EXPECT_EQ(provider->Messages()[0], "Error: The settings file " + (directory_ / "appsettings.json").string() +
                                         " was not reloaded; its last good settings stay.");
  EXPECT_TRUE(logger->IsEnabled(LogLevel::Debug));

  // Levels that do not read keep the levels before, too.
  Replace("appsettings.json", R"({"Logging": {"LogLevel": {"Default": "Loud"}}})");
  EXPECT_TRUE(Eventually([&] { return provider->Messages().size() == 2; }));
  EXPECT_EQ(provider->Messages().back(), "Error: The changed logging levels were not applied; the levels before stay.");
  EXPECT_TRUE(logger->IsEnabled(LogLevel::Debug));

  // Saved as some editors do: the old file renamed away, a new one written.
  fs::rename(directory_ / "appsettings.json", directory_ / "appsettings.json~");
  WriteFile(directory_ / "appsettings.json", R"({"Logging": {"LogLevel": {"Default": "Error"}}})");
  EXPECT_TRUE(Eventually([&] { return !logger->IsEnabled(LogLevel::Warning); }));
  EXPECT_TRUE(logger->IsEnabled(LogLevel::Error));

  // The environment's file, created while running, and then removed again.
  WriteFile(directory_ / "appsettings.Production.json", R"({"Logging": {"LogLevel": {"VantorServer": "Trace"}}})");
  EXPECT_TRUE(Eventually([&] { return logger->IsEnabled(LogLevel::Trace); }));
  fs::remove(directory_ / "appsettings.Production.json");
  EXPECT_TRUE(Eventually([&] { return !logger->IsEnabled(LogLevel::Trace); }));
  EXPECT_TRUE(logger->IsEnabled(LogLevel::Error));

  stop = true;
  for (auto& writer : writers) writer.join();
  EXPECT_GT(provider->Others(), 0);
}

TEST_F(HostTest, SubscribersHearOfAChangeOnceTheFilesWereReadAgain) {
  WriteFile(directory_ / "appsettings.json", R"({"A": "1"})");
  auto host = BuildHost(std::make_shared<WatcherLogProvider>());
  const auto configuration = host->Services().GetRequiredService<IConfiguration>();
  std::mutex mutex;
  std::vector<std::string> seen;
  auto subscription = host->Services().GetRequiredService<ConfigurationChangeNotifier>()->Subscribe([&] {
    std::lock_guard lock(mutex);
    seen.push_back(configuration->Get("A").value_or("none"));
  });
  const auto Seen = [&] {
    std::lock_guard lock(mutex);
    return seen;
  };
  Replace("appsettings.json", R"({"A": "2"})");
  EXPECT_TRUE(Eventually([&] { return !Seen().empty(); }));
  EXPECT_EQ(Seen(), std::vector<std::string>{"2"});

  subscription.reset();
  Replace("appsettings.json", R"({"A": "3"})");
  EXPECT_TRUE(Eventually([&] { return configuration->Get("A") == "3"; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Seen().size(), 1u);
}

TEST_F(HostTest, OtherFilesOfTheContentRootAreNotRead) {
  WriteFile(directory_ / "appsettings.json", R"({"Logging": {"LogLevel": {"Default": "Information"}}})");
  auto provider = std::make_shared<WatcherLogProvider>();
  auto host = BuildHost(provider);
  LoggerPtr logger = host->Services().GetRequiredService<LoggerFactory>()->CreateLogger("Sample");
  WriteFile(directory_ / "appsettings.Development.json", R"({"Logging": {"LogLevel": {"Default": "Trace"}}})");
  WriteFile(directory_ / "config.json", R"({"Logging": {"LogLevel": {"Default": "Trace"}}})");
  // A change of a watched file afterwards shows that the ones before were seen and passed over.
  WriteFile(directory_ / "appsettings.json", R"({"Logging": {"LogLevel": {"Default": "Warning"}}})");
  EXPECT_TRUE(Eventually([&] { return !logger->IsEnabled(LogLevel::Information); }));
  EXPECT_FALSE(logger->IsEnabled(LogLevel::Trace));
}

TEST_F(HostTest, DisposeStopsTheWatcherAlsoWithAChangePending) {
  // Each round's subscription outlives its host: a reload heard once the host is gone would
  // be a watcher left running.
  struct Round {
    std::shared_ptr<std::atomic<int>> heard = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<void> subscription;
    int heardAtDispose = 0;
  };
  std::vector<Round> rounds(20);
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    auto host = BuildHost(std::make_shared<WatcherLogProvider>());
    rounds[round].subscription = host->Services().GetRequiredService<ConfigurationChangeNotifier>()->Subscribe(
        [heard = rounds[round].heard] { ++*heard; });
    WriteFile(directory_ / "appsettings.json", R"({"Logging": {"LogLevel": {"Default": "Debug"}}})");
    // Sometimes while the change settles, sometimes while it is being read.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 10));
    host.reset();
    rounds[round].heardAtDispose = rounds[round].heard->load();
  }
  // Long enough for a change still pending at the last dispose to have settled and been read.
  std::this_thread::sleep_for(3 * ConfigurationFileWatcher::kSettleTime);
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    EXPECT_EQ(rounds[round].heard->load(), rounds[round].heardAtDispose) << "round " << round;
  }
}

TEST(ConfigurationFileWatcherTest, AnUnwatchableDirectoryIsLoggedAndNeverCalls) {
  auto provider = std::make_shared<WatcherLogProvider>();
  LoggerFactory factory;
  factory.AddProvider(provider);
  std::atomic<int> calls{0};
  ConfigurationFileWatcher watcher("/nonexistent-vantor-directory", {"appsettings.json"}, [&] { ++calls; },
                                   factory.CreateLogger(LogCategoryOf<ConfigurationFileWatcher>()));
  watcher.Stop();
  EXPECT_EQ(calls.load(), 0);
  ASSERT_EQ(provider->Messages().size(), 1u);
  EXPECT_EQ(provider->Messages()[0],
            "Warning: The settings files in /nonexistent-vantor-directory are not watched for changes: "
            "No such file or directory");
}

}  // namespace
}  // namespace VantorServer
