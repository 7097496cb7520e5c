// What the host knows about where and how it runs: the environment name ("Production"
// unless set) and the content root. Registered in the container by the host.
#pragma once

#include <filesystem>
#include <string>

namespace VantorServer {

struct HostEnvironment {
  std::string EnvironmentName;
  std::filesystem::path ContentRoot;

  bool IsDevelopment() const { return EnvironmentName == "Development"; }
};

}  // namespace VantorServer
