// Runs a program as a child process in a given working directory, collects what it writes
// to standard output and standard error, and can ask it to stop with a signal.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace VantorServer::Testing {

class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& workingDirectory, const std::vector<std::string>& extraEnvironment = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Reads output until `text` has appeared on standard output or the time is up.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);
  void Signal(int signal);
  // Closes the reading end of the child's standard output, as a reader that goes away does;
  // the child's later writes there fail with EPIPE.
  void CloseOutput();
  bool Running() const;
  // Waits for the end (killing the child after the time-out) and reads the rest of its output.
  void Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }
  bool Exited() const { return exited_; }
  int ExitCode() const { return exitCode_; }    // when it exited
  int TermSignal() const { return termSignal_; }  // when a signal ended it, else 0

 private:
  void Pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  bool exited_ = false;
  bool done_ = false;
  int exitCode_ = -1;
  int termSignal_ = 0;
};

}  // namespace VantorServer::Testing
