/*
 * Drives LoggerFactory from both ends: an in-memory configuration feeds it level rules, and a
 * recording provider captures what its loggers let through. An entry goes from the factory's
 * logger to the logger the provider made, which copies it into the provider's list for the test to
 * read back. Levels are checked through MinimumLevelFor and by which entries arrive. Other cases
 * cover shared loggers and shared text, providers changed under a live logger, and such changes
 * while another thread logs.
 */
#include "host/logging/LoggerFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <thread>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace VantorServer {
namespace {

// A flat key/value configuration; keys compare without regard to letter case.
class TestConfiguration : public IConfiguration {
 public:
  TestConfiguration(std::initializer_list<std::pair<std::string, std::string>> values) : values_(values) {}

  std::optional<std::string> Get(std::string_view key) const override {
    // Scans in the order given, so of two keys that differ only in case the first one wins.
    for (const auto& [k, v] : values_) {
      if (Lower(k) == Lower(key)) return v;
    }
    return std::nullopt;
  }

  std::vector<std::string> GetChildKeys(std::string_view key) const override {
    std::vector<std::string> children;
    // The closing colon keeps a key such as "Logging:LogLevels" from counting as a child of
    // "Logging:LogLevel".
    const std::string prefix = Lower(key) + ":";
    for (const auto& [k, v] : values_) {
      if (Lower(k).rfind(prefix, 0) != 0) continue;
      // Lowering keeps the length, so the prefix's size also cuts the key in its original case.
      std::string child = k.substr(prefix.size());
      // Keeps one segment: under "a", the key "a:b:c" gives "b". Without a further colon, find
      // returns npos and the whole rest stays.
      child = child.substr(0, child.find(':'));
      // Several deeper keys can share a child; it is listed once, in the spelling met first.
      if (std::none_of(children.begin(), children.end(), [&](const std::string& c) { return Lower(c) == Lower(child); })) {
        children.push_back(child);
      }
    }
    return children;
  }

 private:
  static std::string Lower(std::string_view text) {
    std::string lower(text);
    // tolower is undefined for negative values other than EOF, hence the step through unsigned
    // char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }
  std::vector<std::pair<std::string, std::string>> values_;
};

struct Recorded {
  LogLevel Level;
  std::string Category;
  int EventId;
  std::string Message;
  const char* MessageData;  // where the rendered text lived, to see that it was shared
  // Not owned: valid only while the logged exception itself lives.
  const std::exception* Exception;
};

class RecordingProvider : public ILoggerProvider {
 public:
  std::shared_ptr<IProviderLogger> CreateLogger(std::string_view category) override {
    std::lock_guard<std::mutex> lock(mutex_);
    created_.emplace_back(category);
    return std::make_shared<Logger>(*this);
  }
  void Dispose() override { ++disposed_; }

  // Returns a copy made under the lock, so a test can walk it while loggers go on appending.
  std::vector<Recorded> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  std::vector<std::string> Created() {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
  }
  int Disposed() const { return disposed_; }

 private:
  class Logger : public IProviderLogger {
   public:
    explicit Logger(RecordingProvider& owner) : owner_(owner) {}
    void Log(const LogEntry& entry) override {
      std::lock_guard<std::mutex> lock(owner_.mutex_);
      owner_.entries_.push_back(Recorded{entry.Level, std::string(entry.Category), entry.EventId,
                                         std::string(entry.Message), entry.Message.data(), entry.Exception});
    }

   private:
    // Refers back without owning, so the provider has to outlive the loggers it made.
    RecordingProvider& owner_;
  };

  std::mutex mutex_;
  std::vector<Recorded> entries_;
  std::vector<std::string> created_;
  int disposed_ = 0;
};

TEST(LoggerFactoryTest, LevelsFromTheLoggingSectionByLongestPrefix) {
  LoggerFactory factory;
  factory.Configure(TestConfiguration({
      {"Logging:LogLevel:Default", "warning"},
      {"Logging:LogLevel:VantorServer", "Information"},
      {"Logging:LogLevel:VantorServer.Data", "TRACE"},
      {"Logging:LogLevel:VantorServer.Data.RedisService", "Error"},
      {"Logging:LogLevel:VantorServer.*Listener", "Debug"},
      {"Logging:LogLevel:Noisy", "None"},
      {"Logging:Console:FormatterName", "simple"},  // outside LogLevel: not a rule
  }));
  factory.SetMinimumLevel(LogLevel::Information);  // the section takes precedence
  // "VantorServer.Data.RedisService" fits three prefixes and takes Error from the longest, while
  // "vantorserver.data.MySQLRepository" fits two and takes Trace despite its case. "Program" fits
  // none and falls back to Default.
  const std::pair<const char*, LogLevel> cases[] = {
      {"Program", LogLevel::Warning},
      {"VantorServer.UserService", LogLevel::Information},
      {"vantorserver.data.MySQLRepository", LogLevel::Trace},
      {"VantorServer.Data.RedisService", LogLevel::Error},
      {"VantorServer.StatusListener", LogLevel::Debug},
      {"Noisy.Thing", LogLevel::None},
  };
  for (const auto& [category, level] : cases) EXPECT_EQ(factory.MinimumLevelFor(category), level) << category;

  // The shared_ptr takes ownership on the next line; the raw pointer is only for reading the
  // entries back.
  RecordingProvider* provider = new RecordingProvider();
  factory.AddProvider(std::shared_ptr<ILoggerProvider>(provider));
  auto program = factory.CreateLogger("Program");
  EXPECT_FALSE(program->IsEnabled(LogLevel::Information));
  EXPECT_TRUE(program->IsEnabled(LogLevel::Warning));
  program->LogInformation("dropped");
  program->LogWarning("kept {N}", 1);
  auto noisy = factory.CreateLogger("Noisy.Thing");
  // None shuts out even the highest level.
  noisy->LogCritical("dropped too");
  const auto entries = provider->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Message, "kept 1");
}

TEST(LoggerFactoryTest, MinimumLevelAppliesWithoutRules) {
  LoggerFactory factory;
  EXPECT_EQ(factory.MinimumLevelFor("Anything"), LogLevel::Information);
  factory.SetMinimumLevel(LogLevel::Debug);
  EXPECT_EQ(factory.MinimumLevelFor("Anything"), LogLevel::Debug);
  // A section without a Default entry leaves the minimum level in force for categories that fit no
  // rule.
  factory.Configure(TestConfiguration({{"Logging:LogLevel:Some", "Error"}}));
  EXPECT_EQ(factory.MinimumLevelFor("Anything"), LogLevel::Debug);
  // Prefixes match by character, not by dotted segment: "Some" also covers "Something".
  EXPECT_EQ(factory.MinimumLevelFor("Something"), LogLevel::Error);
}

TEST(LoggerFactoryTest, UnknownLevelNameIsRefused) {
  LoggerFactory factory;
  try {
    factory.Configure(TestConfiguration({{"Logging:LogLevel:Default", "Verbose"}}));
    FAIL() << "accepted an unknown level";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Configuration value 'Verbose' for category 'Default' is unsupported.");
  }
}

TEST(LoggerFactoryTest, RendersOnceAndHandsTheEntryToEveryProvider) {
  LoggerFactory factory;
  auto first = std::make_shared<RecordingProvider>();
  auto second = std::make_shared<RecordingProvider>();
  factory.AddProvider(first);
  factory.AddProvider(second);
  auto logger = factory.CreateLogger("VantorServer.UserService");
  EXPECT_EQ(logger, factory.CreateLogger("VantorServer.UserService"));  // one per category

  const std::runtime_error failure("db down");
  // Placeholders are filled by position, whatever their names, and a bool renders as "False".
  logger->Log(LogLevel::Error, failure, "User Login({Username}, {ipAddress}) => {Result}", "alice", "10.0.0.1",
              false);
  // With no arguments the template passes through as it is, braces included.
  logger->Write(LogLevel::Warning, 12, "No arguments {kept}", {}, nullptr);
  const auto a = first->Entries();
  const auto b = second->Entries();
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(a[0].Message, "User Login(alice, 10.0.0.1) => False");
  EXPECT_EQ(a[0].MessageData, b[0].MessageData);  // the same rendered text, not a second rendering
  EXPECT_EQ(a[0].Category, "VantorServer.UserService");
  EXPECT_EQ(a[0].Level, LogLevel::Error);
  // Compares addresses: the provider is handed the caller's own exception object, not a copy.
  EXPECT_EQ(a[0].Exception, &failure);
  EXPECT_EQ(a[1].Message, "No arguments {kept}");
  EXPECT_EQ(a[1].EventId, 12);
  // The second CreateLogger for the category did not ask the provider for another logger.
  EXPECT_EQ(first->Created(), std::vector<std::string>{"VantorServer.UserService"});
}

TEST(LoggerFactoryTest, ProviderChangesReachLoggersHandedOutEarlier) {
  LoggerFactory factory;
  auto logger = factory.CreateLogger("Program");
  EXPECT_FALSE(logger->IsEnabled(LogLevel::Critical));  // nowhere to write yet
  auto early = std::make_shared<RecordingProvider>();
  factory.AddProvider(early);
  logger->LogInformation("one");
  factory.ClearProviders();
  EXPECT_EQ(early->Disposed(), 1);  // a removed console writes out its lines
  auto late = std::make_shared<RecordingProvider>();
  factory.AddProvider(late);
  // Information would drop the trace entry below, so its arrival shows that a level change also
  // reaches the older logger.
  factory.SetMinimumLevel(LogLevel::Trace);
  logger->LogTrace("two");
  EXPECT_EQ(early->Entries().size(), 1u);
  ASSERT_EQ(late->Entries().size(), 1u);
  EXPECT_EQ(late->Entries()[0].Message, "two");
  factory.Dispose();
  // A repeated Dispose must not reach the providers again, nor may either call reach the one
  // already cleared.
  factory.Dispose();
  EXPECT_EQ(late->Disposed(), 1);
  EXPECT_EQ(early->Disposed(), 1);
}

TEST(LoggerFactoryTest, LoggingWhileProvidersChange) {
  LoggerFactory factory;
  auto provider = std::make_shared<RecordingProvider>();
  factory.AddProvider(provider);
  auto logger = factory.CreateLogger("Busy");
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!stop.load()) {
      logger->LogInformation("tick {N}", 1);
      // Counted after the call returns, so once the thread is joined the count equals the entries
      // logged.
      ++written;
    }
  });
  while (written.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) {
    // Both levels let Information through, so the switching must not cost a single tick.
    factory.SetMinimumLevel(i % 2 == 0 ? LogLevel::Debug : LogLevel::Information);
    factory.AddProvider(std::make_shared<RecordingProvider>());
  }
  // Waiting for ten more ticks shows that the writer still gets through after the last change.
  const int before = written.load();
  while (written.load() < before + 10) std::this_thread::yield();
  stop = true;
  writer.join();
  // Every entry reached the provider that was there throughout.
  EXPECT_EQ(provider->Entries().size(), static_cast<std::size_t>(written.load()));
}

}  // namespace
}  // namespace VantorServer
