/*
 * Checks the text ConsoleLogger::Format builds for an entry, and the way lines travel from a
 * logger through its provider and a ConsoleLogProcessor to a write function. The formatting tests
 * pass a fixed moment and rely on the zone being UTC, so the expected strings can be spelled out
 * in full. The delivery tests put a callback or a pipe in place of the terminal, and they end the
 * writer with Dispose, or by leaving the factory's block, before they judge the whole output. The
 * last two tests change process-wide state: the handling of SIGPIPE and the file log's worker
 * switch.
 */
#include "host/logging/ConsoleLogger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/logging/ConsoleLogProcessor.h"
#include "host/logging/ConsoleLoggerProvider.h"
#include "host/logging/FileLogger.h"
#include "host/logging/FileLoggerProvider.h"
#include "host/logging/LoggerFactory.h"
#include "host/Exception.h"
#include "support/Files.h"

namespace VantorServer {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
namespace fs = std::filesystem;

// Runs while the globals are initialized, before main starts the tests, so local time equals UTC
// when Format turns kMoment into text. In another zone the expected 21:18:01 would be shifted by
// that zone's offset.
const bool kZoneSet = [] {
  setenv("TZ", "UTC0", 1);
  // The C library may keep the zone it has already read; tzset makes it take the new TZ.
  tzset();
  return true;
}();

// Appears as "2026-12-14 21:18:01" in the expected lines.
const auto kMoment = sys_days{std::chrono::year{2026} / 12 / 14} + 21h + 18min + 1s;

// The blank at the end of TimestampFormat is what separates the time from the level. Without a
// format, as in the multi-line tests, the line begins with the level itself.
ConsoleLoggerOptions SingleLine() {
  ConsoleLoggerOptions options;
  options.SingleLine = true;
  options.IncludeScopes = true;
  options.TimestampFormat = "yyyy-MM-dd HH:mm:ss ";
  return options;
}

LogEntry Entry(LogLevel level, std::string_view category, int eventId, std::string_view message,
               const std::exception* exception = nullptr) {
  // Scopes is not among the braces and takes its default; the scopes test sets it on the finished
  // entry.
  return LogEntry{level, category, eventId, message, exception};
}

// Collects what the console writer would print; the writer thread calls it.
class Capture {
 public:
  ConsoleLogProcessor::WriteFunction Writer() {
    // The function holds a bare pointer to this object, so a Capture must outlive the processor or
    // provider that was given its writer. The tests declare it first, which destroys it last.
    return [this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ += text;
    };
  }
  std::string Text() {
    // Returns a copy made under the lock, since the writer thread may be appending at the same
    // time.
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
  // A line break becomes one blank, and "\r\n" counts as a single break: "a\r\nb\nc" gives "a b
  // c". The line itself still ends with "\r\n".
  EXPECT_EQ(ConsoleLogger::Format(Entry(LogLevel::Warning, "VantorServer.UserService", 42, "a\r\nb\nc"), options,
                                  false, kMoment),
            "2026-12-14 21:18:01 warn: VantorServer.UserService[42] a b c\r\n");

  const std::runtime_error plain("boom");
  EXPECT_EQ(ConsoleLogger::Format(Entry(LogLevel::Error, "C", 1, "failed", &plain), options, false, kMoment),
            "2026-12-14 21:18:01 fail: C[1] failed std.runtime_error: boom\r\n");
  try {
    // Thrown and caught rather than just built, so that the exception carries a stack trace.
    throw Exception("with trace");
  } catch (const Exception& e) {
    const std::string line = ConsoleLogger::Format(Entry(LogLevel::Critical, "C", 1, "failed", &e), options, false,
                                                   kMoment);
    // rfind with position 0 can match only at the start, so this is a prefix test; the frames
    // after "at" differ from build to build. Of the four blanks before "at", one stands for the
    // line break and three are the trace's own indent.
    EXPECT_EQ(line.rfind("2026-12-14 21:18:01 crit: C[1] failed VantorServer.Exception: with trace    at ", 0), 0u)
        << line;
    // The first line feed is also the last character, so no break of the trace survived.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only: " << line;
  }
}

// The blank before the message and the one before the exception's text are there whatever
// the texts hold.
TEST(ConsoleLoggerTest, OneLineFormKeepsItsBlanks) {
  const ConsoleLoggerOptions options = SingleLine();
  const std::runtime_error plain("boom");
  const std::runtime_error empty("");
  struct Case {
    std::string_view message;
    const std::exception* exception;
    std::string expected;
  };
  // An empty message with an exception leaves two blanks in a row, one from each separator. A
  // message of just "\r\n" also gives two: the separator and the blank that replaces the break. An
  // exception with an empty text is shown by its type alone, without the colon.
  const Case cases[] = {
      {"", nullptr, "2026-12-14 21:18:01 dbug: C[0] \r\n"},
      {"", &plain, "2026-12-14 21:18:01 dbug: C[0]  std.runtime_error: boom\r\n"},
      {"\r\n", nullptr, "2026-12-14 21:18:01 dbug: C[0]  \r\n"},
      {"m", &empty, "2026-12-14 21:18:01 dbug: C[0] m std.runtime_error\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConsoleLogger::Format(Entry(LogLevel::Debug, "C", 0, c.message, c.exception), options, false, kMoment),
              c.expected);
  }
}

TEST(ConsoleLoggerTest, OpenScopesOutermostFirst) {
  // A node holds its text and its parent, so the chain runs from the innermost scope outwards and
  // Format has to print it in reverse. Each node shares ownership of its parent, while the entry
  // gets just a raw pointer; the nodes must therefore live until Format returns.
  const auto outer = std::make_shared<const LogScope::Node>(LogScope::Node{"ConnectionId:7", nullptr});
  const auto middle = std::make_shared<const LogScope::Node>(LogScope::Node{"RequestPath:/a\r\nb", outer});
  // The empty text still gets its arrow: "=>  m" has one blank after the arrow and one before the
  // message.
  const LogScope::Node inner{"", middle};
  ConsoleLoggerOptions withoutScopes = SingleLine();
  withoutScopes.IncludeScopes = false;
  // In the multi-line form the scopes take a line of their own, indented by six blanks like the
  // message; with no open scope that line is left out.
  ConsoleLoggerOptions multiLine;
  multiLine.IncludeScopes = true;
  struct Case {
    const LogScope::Node* scopes;
    ConsoleLoggerOptions options;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, SingleLine(), "2026-12-14 21:18:01 info: C[0] m\r\n"},
      {outer.get(), SingleLine(), "2026-12-14 21:18:01 info: C[0] => ConnectionId:7 m\r\n"},
      // A line break inside a scope's text would split the line: it becomes a blank.
      {&inner, SingleLine(), "2026-12-14 21:18:01 info: C[0] => ConnectionId:7 => RequestPath:/a b =>  m\r\n"},
      {outer.get(), withoutScopes, "2026-12-14 21:18:01 info: C[0] m\r\n"},
      {middle.get(), multiLine, "info: C[0]\n      => ConnectionId:7 => RequestPath:/a b\n      m\n"},
      {nullptr, multiLine, "info: C[0]\n      m\n"},
  };
  for (const Case& c : cases) {
    LogEntry entry = Entry(LogLevel::Information, "C", 0, "m");
    entry.Scopes = c.scopes;
    EXPECT_EQ(ConsoleLogger::Format(entry, c.options, false, kMoment), c.expected);
  }
}

TEST(ConsoleLoggerTest, LevelsAndColors) {
  const ConsoleLoggerOptions options = SingleLine();
  // The sequences come in the order background, bold where used, foreground. Colour covers just
  // the level word: the foreground, bold and background are reset before the colon.
  const std::pair<LogLevel, std::string> levels[] = {
      {LogLevel::Trace, "\x1B[40m\x1B[37mtrce"},           {LogLevel::Debug, "\x1B[40m\x1B[37mdbug"},
      {LogLevel::Information, "\x1B[40m\x1B[32minfo"},     {LogLevel::Warning, "\x1B[40m\x1B[1m\x1B[33mwarn"},
      {LogLevel::Error, "\x1B[41m\x1B[30mfail"},           {LogLevel::Critical, "\x1B[41m\x1B[1m\x1B[37mcrit"},
  };
  for (const auto& [level, colored] : levels) {
    // Each level word has four letters, so the last four characters are the word without its
    // colours: "\x1B[40m\x1B[32minfo" gives "info".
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
  // Breaks inside the message are kept here, but "\r\n" becomes "\n" and each new line gets the
  // six-blank indent.
  EXPECT_EQ(ConsoleLogger::Format(Entry(LogLevel::Error, "C", 3, "first\r\nsecond", &plain), options, false, kMoment),
            "fail: C[3]\n      first\n      second\n      std.runtime_error: boom\n");
  try {
    throw Exception("with trace");
  } catch (const Exception& e) {
    const std::string text = ConsoleLogger::Format(Entry(LogLevel::Error, "C", 0, "m", &e), options, false, kMoment);
    // Nine blanks stand before "at": the six of the indent and the three of the trace.
    EXPECT_EQ(text.rfind("fail: C[0]\n      m\n      VantorServer.Exception: with trace\n         at ", 0), 0u) << text;
  }
}

TEST(ConsoleLoggerTest, ProviderWritesEveryLineInOrderAndFlushesOnDispose) {
  Capture capture;
  auto provider = ConsoleLoggerProvider::CreateSingleLine(capture.Writer());
  EXPECT_FALSE(provider->UsesColors());  // a writer of our own is not a terminal
  EXPECT_EQ(provider->Options().TimestampFormat, "yyyy-MM-dd HH:mm:ss ");
  // Two loggers of one provider share its writer, so their alternating lines must come out in the
  // order of the calls.
  auto program = provider->CreateLogger("Program");
  auto other = provider->CreateLogger("VantorServer.Other");
  for (int i = 0; i < 100; ++i) {
    (i % 2 == 0 ? program : other)->Log(Entry(LogLevel::Information, i % 2 == 0 ? "Program" : "VantorServer.Other", 0,
                                              "line " + std::to_string(i)));
  }
  // Writes what is still pending; reading the text before this could miss the last lines.
  provider->Dispose();
  const std::string text = capture.Text();
  std::size_t at = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string expected = (i % 2 == 0 ? " info: Program[0] line " : " info: VantorServer.Other[0] line ") +
                                 std::to_string(i) + "\r\n";
    const std::size_t found = text.find(expected, at);
    ASSERT_NE(found, std::string::npos) << "line " << i << " missing or out of order";
    // The next search starts behind this match, so a line that came too early is not found and the
    // test fails.
    at = found + expected.size();
  }
  // After shutdown a line is written at once.
  program->Log(Entry(LogLevel::Warning, "Program", 0, "late"));
  // Looks without waiting, so the line must have been written by the time Log returned.
  EXPECT_NE(capture.Text().find("warn: Program[0] late\r\n"), std::string::npos);
}

TEST(ConsoleLoggerTest, FullQueueHoldsCallersBackWithoutLosingLines) {
  std::mutex mutex;
  std::vector<std::string> written;
  // Four threads offer 200 items to a queue with a limit of 2 while each write takes at least a
  // millisecond, so callers keep running into the limit.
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
  // Comes after the joins, so no thread is still queueing; the texts are then read without the
  // lock because the writing is over.
  processor.Dispose();
  std::string all;
  // One write may carry several items, so the texts are joined before they are split at the
  // semicolons.
  for (const auto& text : written) all += text;
  std::vector<int> next(kThreads, 0);
  std::size_t start = 0;
  for (std::size_t end = all.find(';'); end != std::string::npos; start = end + 1, end = all.find(';', start)) {
    const std::string item = all.substr(start, end - start);
    const int t = std::stoi(item.substr(0, item.find(':')));
    // Order is promised within a thread, not between threads: "2:17" must be the item that thread
    // 2 is due next, after its 0 to 16.
    EXPECT_EQ(std::stoi(item.substr(item.find(':') + 1)), next[t]++);
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

// A console whose reader has gone (a pipe closed by its reader) or whose descriptor is closed
// drops what it cannot write: Dispose returns, nothing ends the process.
TEST(ConsoleLoggerTest, DeadConsoleDropsItsLines) {
  // By default a write to a pipe without a reader raises SIGPIPE and ends the process; ignored,
  // the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);  // as the process does in its first step
  int closedReader[2];
  ASSERT_EQ(::pipe(closedReader), 0);
  ::close(closedReader[0]);
  int closedDescriptor[2];
  ASSERT_EQ(::pipe(closedDescriptor), 0);
  ::close(closedDescriptor[0]);
  ::close(closedDescriptor[1]);
  for (int fd : {closedReader[1], closedDescriptor[1]}) {
    // The limit of 4 is far below the 100 lines, so a processor that stopped taking lines after a
    // failed write would block Enqueue here.
    ConsoleLogProcessor processor(ConsoleLogProcessor::DescriptorWriter(fd), 4);
    for (int i = 0; i < 100; ++i) processor.Enqueue("line " + std::to_string(i) + "\r\n");
    processor.Dispose();
    processor.Enqueue("after shutdown\r\n");
  }
  ::close(closedReader[1]);

  // What is written before the reader goes arrives whole.
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  // Called directly, without a processor, so each write has finished when the call returns.
  ConsoleLogProcessor::WriteFunction write = ConsoleLogProcessor::DescriptorWriter(pipe[1]);
  write("first\r\n");
  char buffer[16] = {};
  // Seven bytes: five letters and "\r\n".
  ASSERT_EQ(::read(pipe[0], buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer, 7), "first\r\n");
  ::close(pipe[0]);
  write("second\r\n");
  write("third\r\n");
  ::close(pipe[1]);
}

// Behind a dead console the file log still gets every entry, scopes left out as always.
TEST(ConsoleLoggerTest, FileLogGoesOnBehindADeadConsole) {
  std::signal(SIGPIPE, SIG_IGN);
  const fs::path directory = fs::temp_directory_path() / ("vantor-deadconsole-" + std::to_string(::getpid()));
  fs::remove_all(directory);
  // Without the worker the entries wait in the file log's queue until the pass below.
  FileLogger::SetWorkerEnabled(false);
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  ::close(pipe[0]);
  {
    LoggerFactory factory;
    factory.AddProvider(std::make_shared<FileLoggerProvider>(directory.string()));
    ConsoleLoggerOptions options = SingleLine();
    factory.AddProvider(std::make_shared<ConsoleLoggerProvider>(options, ConsoleLogProcessor::DescriptorWriter(pipe[1])));
    const LoggerPtr logger = factory.CreateLogger("Program");
    // The returned object keeps the scope open for the entries logged in this block.
    auto scope = logger->BeginScope("ConnectionId:{Id}", 1);
    // More than the console's queue holds: a console that stopped writing would hold this up.
    for (int i = 0; i < 3 * static_cast<int>(ConsoleLogProcessor::kDefaultMaxQueueLength); ++i) {
      logger->LogInformation("entry {I}", i);
    }
  }
  ::close(pipe[1]);
  // Runs after the factory is gone, on this thread, and writes the waiting entries to the file.
  FileLogger::Process();
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(directory)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string content = Testing::ReadFile(files[0]);
  const std::size_t lines = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
  EXPECT_EQ(lines, 3 * ConsoleLogProcessor::kDefaultMaxQueueLength);
  // The time takes 19 characters ("MM/dd/yyyy HH:mm:ss"), and the 22 after it are the rest of the
  // first line with its line feed.
  EXPECT_EQ(content.substr(19, 22), " Information: entry 0\n");
  EXPECT_EQ(content.find("=>"), std::string::npos);
  fs::remove_all(directory);
}

}  // namespace
}  // namespace VantorServer
