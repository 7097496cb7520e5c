// Running a shell command from a test and reading what it prints.
#pragma once

#include <cstdio>
#include <string>

namespace VantorServer::Testing {

// Standard output of a shell command (standard error dropped unless redirected in it); the
// commands the tests run end on their own (openssl on local files, curl with --max-time).
inline std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

}  // namespace VantorServer::Testing
