// The file log's logger: turns each entry into its finished text on the caller's thread and
// hands it to the one process-wide queue, which a writer thread appends to a file per day.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "host/DateTimeFormat.h"
#include "host/logging/Logger.h"

namespace VantorServer {

class FileLogger : public IProviderLogger {
 public:
  using NowFunction = std::chrono::system_clock::time_point (*)();

  // The first logger of the process creates the directory (failing when it cannot) and
  // starts the writer; later loggers, whatever directory they name, write into that one.
  FileLogger(std::string_view category, const std::string& logDirectory);

  // Kept for the category's sake only; the file does not print it.
  const std::string& Category() const { return category_; }
  // The factory has filtered by level already.
  bool IsEnabled(LogLevel) const { return true; }

  // Never touches the file and never waits: builds the text, queues it, sets the signal.
  void Log(const LogEntry& entry) override;

  // The writer: a pass about once a second while entries are signalled, for the life of
  // the process.
  [[noreturn]] static void WorkerLoop();
  // One pass: appends every queued entry (and what earlier failed passes kept) to the file
  // of the current local day. One pass runs at a time; tests call it directly.
  static void Process();

  // "MM/dd/yyyy HH:mm:ss Level: message\n" and, for an exception, "\n" + its type name +
  // ": " + its message + "\n" + its stack trace + "\n".
  static std::string FormatEntry(const DateTimeParts& time, LogLevel level, std::string_view message,
                                 const std::exception* exception);
  // "yyyy-MM-dd_VantorServer_Log.txt"
  static std::string DailyFileName(const DateTimeParts& date);

  // The directory of the first logger; empty before one exists.
  static std::string LogDirectory();
  // Set by every entry, cleared by a pass that finds nothing to write.
  static bool SignalIsSet();

  // Test hooks. The clock stamps entries and picks the day's file (nullptr: the system
  // clock). Without the worker nothing is written unless Process is called; both must be
  // chosen before the first logger is constructed.
  static void SetClock(NowFunction now);
  static void SetWorkerEnabled(bool enabled);

 private:
  std::string category_;
};

}  // namespace VantorServer
