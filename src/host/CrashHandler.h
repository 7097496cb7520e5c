// The process's last resort: a failure that nothing caught is reported to the console and
// to "ExceptionLog.txt" beside the executable, then the process ends at once.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "host/DateTimeFormat.h"

namespace VantorServer::CrashHandler {

// The first step of start-up: makes every exception that escapes the top of a thread (main
// included) reach ReportAndTerminate, through std::terminate; ignores SIGPIPE, so that a
// console or socket whose reader has gone fails a write instead of ending the process; and
// opens a standard descriptor that the process was started without on /dev/null.
void Install();

// CR LF, "[MM/dd/yyyy HH:mm:ss] Unhandled Exception occured: " + message, CR LF,
// "Stack Track: " + stack trace, CR LF.
std::string BuildReport(std::string_view message, std::string_view stackTrace, const DateTimeParts& localTime);

// "ExceptionLog.txt" in the directory of the executable, whatever the working directory.
std::string ExceptionLogPath();

// The console lines logged before the failure written out (ConsoleLogProcessor::FlushAll),
// the report to standard output (followed by CR LF), appended to ExceptionLogPath(), then
// FailFast. When one output fails the later ones are skipped (a report that standard output
// refused is not appended to the file); the process ends all the same.
[[noreturn]] void ReportAndTerminate(const std::exception& exception);
[[noreturn]] void ReportAndTerminate(const std::exception_ptr& exception);

// For failures of work that nobody awaits: only "Unhandled Exception: " + the full text +
// CR LF on standard error, then the process ends with SIGABRT. Nothing is stopped or
// disposed: the console lines logged before are written out first, queued file-log entries
// are not written.
[[noreturn]] void FailFast(const std::exception& exception);
[[noreturn]] void FailFast(const std::exception_ptr& exception);

}  // namespace VantorServer::CrashHandler
