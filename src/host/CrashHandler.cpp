#include "host/CrashHandler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "host/Exception.h"
#include "host/logging/ConsoleLogProcessor.h"

namespace VantorServer::CrashHandler {
namespace {

constexpr std::string_view kNewLine = "\r\n";
constexpr std::string_view kUnknownException = "Unknown exception";
// How long the console writers may take to write out what was logged before the failure.
constexpr std::chrono::milliseconds kConsoleDrainTime{2000};

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void AppendToFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open '" + path + "'");
  const bool written = WriteAll(fd, text);
  const int error = errno;
  ::close(fd);
  if (!written) throw std::system_error(error, std::generic_category(), "Cannot write '" + path + "'");
}

// Ends the process as the platform's fail-fast does: SIGABRT, no handlers, no destructors.
// A core file is written only where the operator has enabled them (ulimit -c).
[[noreturn]] void Abort() { std::abort(); }

// The console log writes on a thread of its own: lines logged before the failure (the start-up
// banner) may still wait for it, and would otherwise follow the report or be lost.
void DrainConsole() noexcept {
  try {
    ConsoleLogProcessor::FlushAll(kConsoleDrainTime);
  } catch (...) {
  }
}

[[noreturn]] void FailFastWithText(std::string_view fullText) {
  std::signal(SIGPIPE, SIG_IGN);  // a dead console must not keep the text from standard error
  DrainConsole();
  std::fflush(stdout);
  std::string line;
  try {
    line = "Unhandled Exception: ";
    line += fullText;
    line += kNewLine;
  } catch (...) {
    line.clear();
  }
  if (line.empty()) {
    WriteAll(STDERR_FILENO, "Unhandled Exception: ");
    WriteAll(STDERR_FILENO, fullText);
    WriteAll(STDERR_FILENO, kNewLine);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
  Abort();
}

// Through stdio so that the report follows whatever the program printed before it. An error
// left over from an earlier write is cleared, so that only this report's fate counts.
void WriteToStandardOutput(std::string_view text) {
  std::clearerr(stdout);
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
  const bool flushed = std::fflush(stdout) == 0;
  if (written != text.size() || !flushed || std::ferror(stdout) != 0) {
    const int error = errno;
    std::clearerr(stdout);
    throw std::system_error(error, std::generic_category(), "Cannot write the report to standard output");
  }
}

// The outputs in their order; a failure ends the report there, and the later outputs are not
// made.
void Report(std::string_view message, std::string_view stackTrace) {
  const std::string report = BuildReport(message, stackTrace, ToLocalParts(std::chrono::system_clock::now()));
  WriteToStandardOutput(report + std::string(kNewLine));
  AppendToFile(ExceptionLogPath(), report);
}

// A standard descriptor that the process was started without would be handed to the next
// file or socket opened, and console lines would then land in a log file or a database
// connection: it is opened on /dev/null instead.
void OpenMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) continue;
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

thread_local bool inHandler = false;

void OnTerminate() {
  if (inHandler) Abort();  // the handler itself failed hard: end without another word
  inHandler = true;
  if (std::exception_ptr exception = std::current_exception()) ReportAndTerminate(exception);
  WriteAll(STDERR_FILENO, "Unhandled Exception: terminate called without an active exception\r\n");
  Abort();
}

}  // namespace

void Install() {
  // A write to a pipe whose reader has gone (the console behind a log shipper that restarted)
  // must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  OpenMissingStandardDescriptors();
  std::set_terminate(&OnTerminate);
}

std::string BuildReport(std::string_view message, std::string_view stackTrace, const DateTimeParts& localTime) {
  std::string report;
  report.reserve(96 + message.size() + stackTrace.size());
  report += kNewLine;
  report += '[';
  AppendGeneralDateTime(report, localTime);
  report += "] Unhandled Exception occured: ";
  report += message;
  report += kNewLine;
  report += "Stack Track: ";
  report += stackTrace;
  report += kNewLine;
  return report;
}

std::string ExceptionLogPath() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::system_error(error, "Cannot find the executable's directory");
  return (executable.parent_path() / "ExceptionLog.txt").string();
}

void ReportAndTerminate(const std::exception& exception) {
  // The console may be a pipe whose reader has gone; that must not end the report early.
  std::signal(SIGPIPE, SIG_IGN);
  DrainConsole();
  try {
    Report(ExceptionMessage(exception), ExceptionStackTrace(exception));
  } catch (...) {
    // A failure inside the handler ends the handler; the process ends all the same.
  }
  FailFast(exception);
}

void ReportAndTerminate(const std::exception_ptr& exception) {
  if (!exception) FailFastWithText(kUnknownException);
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    ReportAndTerminate(e);
  } catch (...) {
    std::signal(SIGPIPE, SIG_IGN);
    DrainConsole();
    try {
      Report(kUnknownException, {});
    } catch (...) {
    }
    FailFastWithText(kUnknownException);
  }
}

void FailFast(const std::exception& exception) {
  std::string text;
  try {
    text = ExceptionFullText(exception);
  } catch (...) {
    FailFastWithText(exception.what());
  }
  FailFastWithText(text);
}

void FailFast(const std::exception_ptr& exception) {
  if (!exception) FailFastWithText(kUnknownException);
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    FailFast(e);
  } catch (...) {
    FailFastWithText(kUnknownException);
  }
}

}  // namespace VantorServer::CrashHandler
