#include "host/logging/ConsoleLogger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/logging/ConsoleLogProcessor.h"
#include "host/logging/ConsoleLoggerProvider.h"
#include "host/Exception.h"

namespace VantorServer {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

const bool kZoneSet = [] {
  setenv("TZ", "UTC0", 1);
  tzset();
  return true;
}();

const auto kMoment = sys_days{std::chrono::year{2026} / 12 / 14} + 21h + 18min + 1s;

ConsoleLoggerOptions SingleLine() {
  ConsoleLoggerOptions options;
  options.SingleLine = true;
  options.IncludeScopes = true;
  options.TimestampFormat = "yyyy-MM-dd HH:mm:ss ";
  return options;
}

LogEntry Entry(LogLevel level, std::string_view category, int eventId, std::string_view message,
               const std::exception* exception = nullptr) {
  return LogEntry{level, category, eventId, message, exception};
}

// Collects what the console writer would print; the writer thread calls it.
class Capture {
 public:
  ConsoleLogProcessor::WriteFunction Writer() {
    return [this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ += text;
    };
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

TEST(ConsoleLoggerTest, OneLineForm) {
  const ConsoleLoggerOptions options = SingleLine();
  EXPECT_EQ(ConsoleLogger::Format(Entry(LogLevel::Information, "Program", 0, "Vantor Server is Running."), options,
                                  false, kMoment),
            "2026-12-14 21:18:01 info: Program[0] Vantor Server is Running.\r\n");
  EXPECT_EQ(ConsoleLogger::Format(Entry(LogLevel::Warning, "VantorServer.UserService", 42, "a\r\nb\nc"), options,
                                  false, kMoment),
            "2026-12-14 21:18:01 warn: VantorServer.UserService[42] a b c\r\n");
  EXPECT_EQ(ConsoleLogger::Format(Entry(LogLevel::Debug, "C", 0, ""), options, false, kMoment),
            "2026-12-14 21:18:01 dbug: C[0]\r\n");

  const std::runtime_error plain("boom");
  EXPECT_EQ(ConsoleLogger::Format(Entry(LogLevel::Error, "C", 1, "failed", &plain), options, false, kMoment),
            "2026-12-14 21:18:01 fail: C[1] failed std.runtime_error: boom\r\n");
  try {
    throw Exception("with trace");
  } catch (const Exception& e) {
    const std::string line = ConsoleLogger::Format(Entry(LogLevel::Critical, "C", 1, "failed", &e), options, false,
                                                   kMoment);
    EXPECT_EQ(line.rfind("2026-12-14 21:18:01 crit: C[1] failed VantorServer.Exception: with trace    at ", 0), 0u)
        << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only: " << line;
  }
}

TEST(ConsoleLoggerTest, LevelsAndColors) {
  const ConsoleLoggerOptions options = SingleLine();
  const std::pair<LogLevel, std::string> levels[] = {
      {LogLevel::Trace, "\x1B[40m\x1B[37mtrce"},           {LogLevel::Debug, "\x1B[40m\x1B[37mdbug"},
      {LogLevel::Information, "\x1B[40m\x1B[32minfo"},     {LogLevel::Warning, "\x1B[40m\x1B[1m\x1B[33mwarn"},
      {LogLevel::Error, "\x1B[41m\x1B[30mfail"},           {LogLevel::Critical, "\x1B[41m\x1B[1m\x1B[37mcrit"},
  };
  for (const auto& [level, colored] : levels) {
    const std::string plain = colored.substr(colored.size() - 4);
    EXPECT_EQ(ConsoleLogger::Format(Entry(level, "C", 0, "m"), options, false, kMoment),
              "2026-12-14 21:18:01 " + plain + ": C[0] m\r\n");
    EXPECT_EQ(ConsoleLogger::Format(Entry(level, "C", 0, "m"), options, true, kMoment),
              "2026-12-14 21:18:01 " + colored + "\x1B[39m\x1B[22m\x1B[49m: C[0] m\r\n");
  }
}

TEST(ConsoleLoggerTest, DefaultMultiLineForm) {
  const ConsoleLoggerOptions options;
  EXPECT_EQ(ConsoleLogger::Format(Entry(LogLevel::Information, "Program", 0, "Vantor Server is Running."), options,
                                  false, kMoment),
            "info: Program[0]\n      Vantor Server is Running.\n");
  const std::runtime_error plain("boom");
  EXPECT_EQ(ConsoleLogger::Format(Entry(LogLevel::Error, "C", 3, "first\r\nsecond", &plain), options, false, kMoment),
            "fail: C[3]\n      first\n      second\n      std.runtime_error: boom\n");
  try {
    throw Exception("with trace");
  } catch (const Exception& e) {
    const std::string text = ConsoleLogger::Format(Entry(LogLevel::Error, "C", 0, "m", &e), options, false, kMoment);
    EXPECT_EQ(text.rfind("fail: C[0]\n      m\n      VantorServer.Exception: with trace\n         at ", 0), 0u) << text;
  }
}

TEST(ConsoleLoggerTest, ProviderWritesEveryLineInOrderAndFlushesOnDispose) {
  Capture capture;
  auto provider = ConsoleLoggerProvider::CreateSingleLine(capture.Writer());
  EXPECT_FALSE(provider->UsesColors());  // a writer of our own is not a terminal
  EXPECT_EQ(provider->Options().TimestampFormat, "yyyy-MM-dd HH:mm:ss ");
  auto program = provider->CreateLogger("Program");
  auto other = provider->CreateLogger("VantorServer.Other");
  for (int i = 0; i < 100; ++i) {
    (i % 2 == 0 ? program : other)->Log(Entry(LogLevel::Information, i % 2 == 0 ? "Program" : "VantorServer.Other", 0,
                                              "line " + std::to_string(i)));
  }
  provider->Dispose();
  const std::string text = capture.Text();
  std::size_t at = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string expected = (i % 2 == 0 ? " info: Program[0] line " : " info: VantorServer.Other[0] line ") +
                                 std::to_string(i) + "\r\n";
    const std::size_t found = text.find(expected, at);
    ASSERT_NE(found, std::string::npos) << "line " << i << " missing or out of order";
    at = found + expected.size();
  }
  // After shutdown a line is written at once.
  program->Log(Entry(LogLevel::Warning, "Program", 0, "late"));
  EXPECT_NE(capture.Text().find("warn: Program[0] late\r\n"), std::string::npos);
}

TEST(ConsoleLoggerTest, FullQueueHoldsCallersBackWithoutLosingLines) {
  std::mutex mutex;
  std::vector<std::string> written;
  ConsoleLogProcessor processor(
      [&](std::string_view text) {
        std::this_thread::sleep_for(1ms);  // a slow terminal
        std::lock_guard<std::mutex> lock(mutex);
        written.emplace_back(text);
      },
      2);
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) processor.Enqueue(std::to_string(t) + ":" + std::to_string(i) + ";");
    });
  }
  for (auto& thread : threads) thread.join();
  processor.Dispose();
  std::string all;
  for (const auto& text : written) all += text;
  std::vector<int> next(kThreads, 0);
  std::size_t start = 0;
  for (std::size_t end = all.find(';'); end != std::string::npos; start = end + 1, end = all.find(';', start)) {
    const std::string item = all.substr(start, end - start);
    const int t = std::stoi(item.substr(0, item.find(':')));
    EXPECT_EQ(std::stoi(item.substr(item.find(':') + 1)), next[t]++);
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

}  // namespace
}  // namespace VantorServer
