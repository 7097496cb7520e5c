/*
 * Checks how a file log entry is formatted and how queued entries reach the daily file. Logging
 * stamps an entry with the clock's time and queues it; FileLogger::Process is one pass, which
 * appends the queue to the file of the day the clock shows at that moment. The tests drive both by
 * hand: set testNow, log, run a pass, compare the file's text. The queue, clock and directory are
 * shared by the whole process, so a test that makes passes fail must repair the folder and run a
 * good pass before it ends, or its entries would land in the next test's file.
 */
#include "host/logging/FileLogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/Exception.h"
#include "host/logging/FileLoggerProvider.h"
#include "support/SystemErrors.h"

namespace VantorServer {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::system_clock;
namespace fs = std::filesystem;

// Global because the clock is handed over as a plain function, which can carry no state; atomic
// because logging threads read it while a test may set it.
std::atomic<system_clock::time_point> testNow{system_clock::time_point{}};
system_clock::time_point TestClock() { return testNow.load(); }

// The time of day counts from midnight UTC, which is also local midnight here: 21h + 18min + 1s
// reads as 21:18:01 in the log.
system_clock::time_point At(int year, unsigned month, unsigned day, std::chrono::seconds timeOfDay) {
  return sys_days{std::chrono::year{year} / month / day} + timeOfDay;
}

// Every test of this file shares the process-wide writer: one directory, no writer thread
// (the tests run the passes), local time equal to UTC, and a date per test so that each
// test has a daily file of its own.
class FileLoggerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC0", 1);
    tzset();
    directory_ = new fs::path(fs::temp_directory_path() / ("vantor-filelog-" + std::to_string(::getpid())));
    // A folder left by an earlier process with the same id would still hold its daily files, and
    // passes append to what they find.
    fs::remove_all(*directory_);
    // With the worker running, a pass could come at any moment, and checks such as "nothing before
    // a pass" would depend on timing.
    FileLogger::SetWorkerEnabled(false);
    FileLogger::SetClock(&TestClock);
  }
  static void TearDownTestSuite() { fs::remove_all(*directory_); }

  static std::shared_ptr<IProviderLogger> NewLogger(std::string_view category = "VantorServer.Test") {
    // The provider is a temporary and is gone when this returns; the tests go on using the logger
    // without it.
    return FileLoggerProvider(directory_->string()).CreateLogger(category);
  }

  // A missing file gives an empty string, so a comparison with "" means absent or empty. Binary
  // mode leaves the line ends as they were written.
  static std::string ReadDay(const char* date) {
    std::ifstream in(*directory_ / (std::string(date) + "_VantorServer_Log.txt"), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  static void Log(IProviderLogger& logger, LogLevel level, std::string_view message,
                  const std::exception* exception = nullptr) {
    // Category and event id are filled in, but neither shows up in the file's text.
    logger.Log(LogEntry{level, "VantorServer.Test", 7, message, exception});
  }

  static fs::path* directory_;
};

// Null until SetUpTestSuite has run, which is before the first test of the suite.
fs::path* FileLoggerTest::directory_ = nullptr;

TEST_F(FileLoggerTest, EntryIsTimeLevelAndMessage) {
  const DateTimeParts time = ToLocalParts(At(2026, 12, 14, 21h + 18min + 1s));
  EXPECT_EQ(FileLogger::FormatEntry(time, LogLevel::Information, "Vantor Server is Running.", nullptr),
            "12/14/2026 21:18:01 Information: Vantor Server is Running.\n");
  // The message goes in unchanged, its own line breaks included, and one line feed is added: a
  // message ending in "\n" leaves an empty line behind it.
  EXPECT_EQ(FileLogger::FormatEntry(time, LogLevel::Critical, "two\r\nlines\n", nullptr),
            "12/14/2026 21:18:01 Critical: two\r\nlines\n\n");
  // The file name puts the year first, while the entries put the month first.
  EXPECT_EQ(FileLogger::DailyFileName(time), "2026-12-14_VantorServer_Log.txt");
  EXPECT_EQ(FileLogger::DailyFileName(ToLocalParts(At(2027, 1, 2, 0s))), "2027-01-02_VantorServer_Log.txt");
}

TEST_F(FileLoggerTest, ExceptionBlockWithAndWithoutStackTrace) {
  const DateTimeParts time = ToLocalParts(At(2026, 3, 4, 5h + 6min + 7s));
  const std::runtime_error plain("M");
  // The block is an empty line, then type and message, then the trace and a line feed. With no
  // trace that leaves two line feeds at the end.
  EXPECT_EQ(FileLogger::FormatEntry(time, LogLevel::Error, "failed", &plain),
            "03/04/2026 05:06:07 Error: failed\n\nstd.runtime_error: M\n\n");
  // The networking library's failure without the library's source location.
  const auto system = Testing::BindToBusyPortFailure();
  EXPECT_EQ(FileLogger::FormatEntry(time, LogLevel::Error, "failed", &system),
            "03/04/2026 05:06:07 Error: failed\n\nboost.system.system_error: Address already in use\n\n");

  try {
    // Inner exceptions are not written, only the outer one's type, message and trace.
    throw Exception("M", std::make_exception_ptr(std::runtime_error("inner")));
  } catch (const Exception& e) {
    // Taken from the caught object, because the frames differ between builds and cannot be spelled
    // out.
    const std::string trace = e.StackTrace();
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(FileLogger::FormatEntry(time, LogLevel::Warning, "failed", &e),
              "03/04/2026 05:06:07 Warning: failed\n\nVantorServer.Exception: M\n" + trace + "\n");
  }
}

TEST_F(FileLoggerTest, PassAppendsQueuedEntriesToTheDayFile) {
  testNow = At(2026, 12, 14, 21h + 18min + 1s);
  auto logger = NewLogger();
  EXPECT_EQ(FileLogger::LogDirectory(), directory_->string());
  EXPECT_TRUE(fs::is_directory(*directory_));  // created by the first logger
  Log(*logger, LogLevel::Information, "Vantor Server is Running.");
  // The clock moves between the two entries and the pass comes after both, so the stamps :01 and
  // :02 show that an entry keeps the time it was logged, not the time it was written.
  testNow = At(2026, 12, 14, 21h + 18min + 2s);
  Log(*logger, LogLevel::Warning, "line one\nline two");
  EXPECT_EQ(ReadDay("2026-12-14"), "");  // nothing before a pass
  FileLogger::Process();
  EXPECT_EQ(ReadDay("2026-12-14"),
            "12/14/2026 21:18:01 Information: Vantor Server is Running.\n"
            "12/14/2026 21:18:02 Warning: line one\nline two\n");

  Log(*logger, LogLevel::Error, "appended");
  FileLogger::Process();
  FileLogger::Process();  // an empty pass changes nothing
  // The clock still stands at :02, hence the stamp. The earlier lines must still be in front: a
  // later pass appends and does not start the file over.
  EXPECT_THAT(ReadDay("2026-12-14"), ::testing::EndsWith("line two\n12/14/2026 21:18:02 Error: appended\n"));
}

TEST_F(FileLoggerTest, SignalIsClearedOnlyByAPassThatFindsNothing) {
  auto logger = NewLogger();
  testNow = At(2026, 5, 1, 7h);
  // An earlier test may have left the signal set. With its queue already written, this pass finds
  // nothing and clears it.
  FileLogger::Process();
  EXPECT_FALSE(FileLogger::SignalIsSet());
  Log(*logger, LogLevel::Information, "wakes the writer");
  EXPECT_TRUE(FileLogger::SignalIsSet());
  FileLogger::Process();  // writes, and leaves the signal for the next look
  EXPECT_TRUE(FileLogger::SignalIsSet());
  EXPECT_EQ(ReadDay("2026-05-01"), "05/01/2026 07:00:00 Information: wakes the writer\n");
  // The entry went out in the pass before, so this one finds the queue empty and clears the
  // signal.
  FileLogger::Process();
  EXPECT_FALSE(FileLogger::SignalIsSet());
}

TEST_F(FileLoggerTest, PassBeforeMidnightWritesIntoTheEarlierDay) {
  auto logger = NewLogger();
  testNow = At(2026, 6, 2, 0h + 0min + 1s);
  Log(*logger, LogLevel::Information, "after midnight");
  // Turns the clock back two seconds, over midnight. The pass picks the file by its own time, so
  // the entry stamped 06/02 lands in the file of 06-01.
  testNow = At(2026, 6, 1, 23h + 59min + 59s);
  FileLogger::Process();
  EXPECT_EQ(ReadDay("2026-06-01"), "06/02/2026 00:00:01 Information: after midnight\n");
  EXPECT_EQ(ReadDay("2026-06-02"), "");
}

TEST_F(FileLoggerTest, SecondProviderWritesIntoTheFirstDirectory) {
  const fs::path other = fs::temp_directory_path() / ("vantor-filelog-other-" + std::to_string(::getpid()));
  auto first = NewLogger();
  // The directory was settled by the first logger of the process; a provider with another path
  // neither changes it nor creates its own folder.
  auto second = FileLoggerProvider(other.string()).CreateLogger("Other");
  testNow = At(2026, 7, 1, 12h);
  Log(*second, LogLevel::Information, "from the second");
  FileLogger::Process();
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(ReadDay("2026-07-01"), "07/01/2026 12:00:00 Information: from the second\n");
}

TEST_F(FileLoggerTest, EntriesFromManyThreadsKeepEachThreadsOrder) {
  auto logger = NewLogger();
  testNow = At(2026, 8, 1, 10h);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Holds the threads until all eight exist, so that they log at the same time instead of one
      // after another.
      while (!go.load()) {
      }
      for (int i = 0; i < kPerThread; ++i) {
        Log(*logger, LogLevel::Information, "T" + std::to_string(t) + " #" + std::to_string(i));
      }
    });
  }
  go = true;
  // Passes while the threads are still logging take whatever has arrived so far.
  for (int pass = 0; pass < 3; ++pass) FileLogger::Process();
  for (auto& thread : threads) thread.join();
  // Collects what the passes above did not see; after the joins nothing more can arrive.
  FileLogger::Process();

  std::istringstream lines(ReadDay("2026-08-01"));
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // The clock stands still during the test, so the lines share one stamp. A line torn or mixed
    // with another would break this prefix or the numbers after it.
    ASSERT_EQ(line.rfind("08/01/2026 10:00:00 Information: T", 0), 0u) << line;
    const std::string body = line.substr(std::string("08/01/2026 10:00:00 Information: T").size());
    const int t = std::stoi(body.substr(0, body.find(' ')));
    const int i = std::stoi(body.substr(body.find('#') + 1));
    // For "T3 #17" thread 3 must be at 17 exactly, so a skipped or repeated entry fails as well as
    // a swapped one.
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    ++next[t];
    ++count;
  }
  // 8 * 3000 = 24000 lines. The check above cannot notice entries missing at the end of a thread;
  // the total does.
  EXPECT_EQ(count, kThreads * kPerThread);
}

TEST_F(FileLoggerTest, LargeEntriesCrossTheBufferIntact) {
  auto logger = NewLogger();
  testNow = At(2026, 9, 1, 9h);
  const std::string big(10000, 'x');
  const std::string medium(3000, 'y');
  // Entries of 3000, 10000 and 3000 characters go out in one pass. Comparing the whole file shows
  // any piece lost, doubled or written ahead of its turn.
  Log(*logger, LogLevel::Information, medium);
  Log(*logger, LogLevel::Information, big);
  Log(*logger, LogLevel::Information, medium);
  FileLogger::Process();
  const std::string prefix = "09/01/2026 09:00:00 Information: ";
  EXPECT_EQ(ReadDay("2026-09-01"), prefix + medium + "\n" + prefix + big + "\n" + prefix + medium + "\n");
}

// A file where the folder should be: the folder can be neither opened nor made.
void BlockFolder(const fs::path& folder) {
  // Takes the daily files with it, so what a test wrote before blocking the folder is gone for
  // good.
  fs::remove_all(folder);
  // The temporary stream is closed at the end of the statement, so the file is in place when the
  // function returns.
  std::ofstream(folder) << "not a folder";
}

void UnblockFolder(const fs::path& folder) {
  // Removes the plain file standing in the folder's place; the folder made next starts empty.
  fs::remove(folder);
  fs::create_directories(folder);
}

TEST_F(FileLoggerTest, FailedPassKeepsItsEntriesAndReportsOnce) {
  auto logger = NewLogger();
  testNow = At(2026, 10, 1, 8h);
  BlockFolder(*directory_);  // the day's file cannot be opened now
  Log(*logger, LogLevel::Information, "first");
  Log(*logger, LogLevel::Error, "second");

  ::testing::internal::CaptureStderr();
  FileLogger::Process();
  // Queued between two failing passes, so it has to line up behind the two entries kept from the
  // first.
  Log(*logger, LogLevel::Information, "third");
  FileLogger::Process();
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(reported, ::testing::HasSubstr("File log: cannot open '"));
  EXPECT_THAT(reported, ::testing::HasSubstr("2026-10-01_VantorServer_Log.txt"));
  // First and last occurrence at the same place means exactly one; the checks above have already
  // made sure there is one.
  EXPECT_EQ(reported.find("File log:"), reported.rfind("File log:")) << "reported more than once: " << reported;

  UnblockFolder(*directory_);
  ::testing::internal::CaptureStderr();
  FileLogger::Process();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The kept entries come out once each, in the order they were logged and with their old stamps,
  // ahead of nothing newer.
  EXPECT_EQ(ReadDay("2026-10-01"),
            "10/01/2026 08:00:00 Information: first\n"
            "10/01/2026 08:00:00 Error: second\n"
            "10/01/2026 08:00:00 Information: third\n");

  // A new failure after a recovery is reported again.
  BlockFolder(*directory_);
  Log(*logger, LogLevel::Information, "fourth");
  ::testing::internal::CaptureStderr();
  FileLogger::Process();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("File log: cannot open '"));
  UnblockFolder(*directory_);
  FileLogger::Process();
  // Just the last entry: blocking the folder again deleted the file with the first three.
  EXPECT_EQ(ReadDay("2026-10-01"), "10/01/2026 08:00:00 Information: fourth\n");
}

// The folder removed while the process runs is made anew by the next pass, which writes what
// was logged meanwhile, in order, and reports nothing.
TEST_F(FileLoggerTest, RemovedFolderIsMadeAnew) {
  auto logger = NewLogger();
  testNow = At(2026, 10, 2, 8h);
  Log(*logger, LogLevel::Information, "before");
  FileLogger::Process();
  // Deletes the day's file too, which is why "before" is missing from the text expected below.
  fs::remove_all(*directory_);
  Log(*logger, LogLevel::Information, "first");
  Log(*logger, LogLevel::Warning, "second");
  ::testing::internal::CaptureStderr();
  FileLogger::Process();
  // Logged after the folder was made anew, so it must be appended to the new file.
  Log(*logger, LogLevel::Information, "third");
  FileLogger::Process();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ReadDay("2026-10-02"),
            "10/02/2026 08:00:00 Information: first\n"
            "10/02/2026 08:00:00 Warning: second\n"
            "10/02/2026 08:00:00 Information: third\n");
}

TEST_F(FileLoggerTest, FailedWriteKeepsTheUnwrittenEntries) {
  auto logger = NewLogger();
  testNow = At(2026, 11, 1, 8h);
  const fs::path day = *directory_ / "2026-11-01_VantorServer_Log.txt";
  fs::create_directories(*directory_);
  // The link gives the day's file name to a Linux device that refuses writes for lack of space.
  // Opening succeeds, so the failure comes at the write and not at the open as in the tests above.
  fs::create_symlink("/dev/full", day);  // opens, but every write fails: a full disk
  Log(*logger, LogLevel::Information, "kept");
  Log(*logger, LogLevel::Information, std::string(5000, 'z'));
  ::testing::internal::CaptureStderr();
  FileLogger::Process();
  // Tries the same entries again and fails again, without a second report.
  FileLogger::Process();
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(reported, ::testing::HasSubstr("File log: cannot write '"));
  EXPECT_EQ(reported.find("File log:"), reported.rfind("File log:")) << reported;

  // Removes the link and not the device behind it; the next pass then creates an ordinary file
  // under that name.
  fs::remove(day);
  Log(*logger, LogLevel::Information, "after");
  FileLogger::Process();
  // The exact text shows that two failed attempts neither dropped nor doubled a part of the long
  // entry, and that "after" stayed behind the kept ones.
  EXPECT_EQ(ReadDay("2026-11-01"), "11/01/2026 08:00:00 Information: kept\n"
                                   "11/01/2026 08:00:00 Information: " + std::string(5000, 'z') + "\n"
                                   "11/01/2026 08:00:00 Information: after\n");
}

}  // namespace
}  // namespace VantorServer
