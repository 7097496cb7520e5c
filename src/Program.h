// The process: start-up in a fixed order of steps and the service registrations. Each step is
// a function of its own, so that tests can run the steps without starting the process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/Host.h"
#include "host/ProgramState.h"

namespace VantorServer {

class Program {
 public:
  // The process-wide "config.json" root and the program's logger (kept in the host library so
  // that the data layer can read the root without depending on the program).
  static inline std::shared_ptr<IConfigurationRoot>& Config = ProgramState::Config;
  static inline LoggerPtr& Logger = ProgramState::Logger;

  static int Main(int argc, char** argv);

  // The start-up steps, in the order Main runs them.
  static void SetupGlobalExceptionHandler();
  static void LoadConfig(HostBuilder& builder);
  static void SetupLogging(HostBuilder& builder);
  static void SetupDependencyInjections(HostBuilder& builder);
  static void ConfigureWebServer(HostBuilder& builder);
  static void WriteStartupMessage(Host& host);
  static void SetupAPIServer(Host& host);
  static void SetupStatusServer(Host& host);
  static void SetupVantorServer(Host& host);
};

}  // namespace VantorServer
