/*
 * Starts a program with both output streams on pipes and gathers what it writes into two strings.
 * Nothing reads in the background: output moves only while WaitForOutput or Wait calls Pump, which
 * also sets a descriptor to -1 at end of stream. Wait reaps the child and sets done_, after which
 * the destructor no longer kills it.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace VantorServer::Testing {

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& workingDirectory,
                           const std::vector<std::string>& extraEnvironment) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of the started program; the copies dup2 makes lack
  // the flag and survive.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> argStrings{program.string()};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  envStrings.insert(envStrings.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> argv, envp;
  // Pointers are taken only once the strings are all in place, since a growing vector would move
  // them.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = workingDirectory.string();

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    // Exit code 126 means the directory change failed, 127 that execve did.
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, read would never report end of stream.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

ChildProcess::~ChildProcess() {
  if (!done_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void ChildProcess::Pump(std::chrono::milliseconds timeout) {
  // poll skips negative descriptors, so a closed stream needs no special case.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
    if (n == 0) {
      close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    }
  }
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The search comes before the deadline check, so text already collected counts even with no time
  // left.
  while (out_.find(text) == std::string::npos) {
    if (outFd_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    Pump(std::chrono::milliseconds(50));
  }
  return true;
}

void ChildProcess::Signal(int signal) { kill(pid_, signal); }

void ChildProcess::CloseOutput() {
  if (outFd_ < 0) return;
  close(outFd_);
  outFd_ = -1;
}

bool ChildProcess::Running() const {
  if (done_) return false;
  siginfo_t info{};
  // WNOWAIT: the child stays waitable for Wait.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (done_) return;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Draining comes before waitpid because a child blocked on a full pipe could not exit.
  while (outFd_ >= 0 || errFd_ >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      break;
    }
    Pump(std::chrono::milliseconds(50));
    if (outFd_ < 0 && errFd_ < 0) break;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  done_ = true;
  // After a signal exitCode_ stays -1; after a normal exit termSignal_ stays 0.
  if (WIFEXITED(status)) {
    exited_ = true;
    exitCode_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    termSignal_ = WTERMSIG(status);
  }
}

}  // namespace VantorServer::Testing
