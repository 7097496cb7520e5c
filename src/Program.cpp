#include "Program.h"

#include <algorithm>
#include <bit>
#include <filesystem>
#include <string>
#include <vector>

#include "data/MySQLRepository.h"
#include "data/RedisService.h"
#include "data/UserService.h"
#include "data/WorldService.h"
#include "host/configuration/BindingExtensions.h"
#include "host/configuration/ConfigurationRoot.h"
#include "host/logging/ConsoleLoggerProvider.h"
#include "host/CrashHandler.h"
#include "host/logging/FileLoggerProvider.h"
#include "host/Host.h"
#include "host/configuration/HostConfiguration.h"
#include "host/StandardExceptions.h"
#include "protocol/Packet.h"
#include "servers/PacketHandler.h"
#include "servers/StatusClient.h"
#include "servers/StatusListener.h"
#include "servers/VantorClient.h"
#include "servers/VantorServerListener.h"

namespace VantorServer {

void Program::SetupGlobalExceptionHandler() { CrashHandler::Install(); }

void Program::LoadConfig(HostBuilder& builder) {
  Program::Config =
      HostConfiguration::LoadConfigJson(std::filesystem::current_path() / HostConfiguration::kConfigFileName);
  builder.AddConfiguration(Program::Config);
}

void Program::SetupLogging(HostBuilder& builder) {
  auto logsPath = BindingExtensions::GetValue<std::optional<std::string>>(Program::Config.get(), "LogsPath");
  if (!logsPath || logsPath->empty()) return;
  std::filesystem::create_directories(*logsPath);

  auto& logging = builder.Logging();
  logging.ClearProviders();
  logging.SetMinimumLevel(LogLevel::Information);
  logging.AddProvider(std::make_shared<FileLoggerProvider>(*logsPath));
  logging.AddProvider(ConsoleLoggerProvider::CreateSingleLine());
}

void Program::SetupDependencyInjections(HostBuilder& builder) {
  auto& services = builder.Services();
  services.AddInstance<IConfigurationRoot>(Program::Config);
  services.AddTransient<MySQLRepository>(
      [](ServiceProvider& sp) { return std::make_shared<MySQLRepository>(sp.GetLogger<MySQLRepository>()); });
  services.AddSingleton<RedisService>([](ServiceProvider& sp) {
    return std::make_shared<RedisService>(sp.GetLogger<RedisService>(), sp.GetService<IConfigurationRoot>());
  });
  services.AddTransient<UserService>([](ServiceProvider& sp) {
    return std::make_shared<UserService>(sp.GetRequiredService<MySQLRepository>(), sp.GetRequiredService<WorldService>(),
                                         sp.GetLogger<UserService>());
  });
  services.AddTransient<WorldService>([](ServiceProvider& sp) {
    return std::make_shared<WorldService>(sp.GetRequiredService<MySQLRepository>(),
                                          sp.GetRequiredService<RedisService>(), sp.GetLogger<WorldService>());
  });
  services.AddSingleton<VantorServerListener>([](ServiceProvider& sp) {
    return std::make_shared<VantorServerListener>(
        sp.GetRequiredService<IConfiguration>(), sp.GetLogger<VantorServerListener>(),
        sp.GetRequiredService<PacketHandler>(), sp.GetRequiredService<UserService>(),
        sp.GetRequiredService<WorldService>(), sp.GetRequiredService<ServiceProvider>());
  });
  services.AddSingleton<PacketHandler>(
      [](ServiceProvider& sp) { return std::make_shared<PacketHandler>(sp.GetLogger<PacketHandler>()); });
  services.AddTransient<VantorClient>([](ServiceProvider& sp) {
    return std::make_shared<VantorClient>(sp.GetLogger<VantorClient>(), sp.GetRequiredService<PacketHandler>(),
                                          sp.GetRequiredService<UserService>(), sp.GetRequiredService<WorldService>(),
                                          sp.GetRequiredService<RedisService>());
  });
  services.AddSingleton<StatusListener>([](ServiceProvider& sp) {
    return std::make_shared<StatusListener>(sp.GetLogger<StatusListener>(), sp.GetRequiredService<ServiceProvider>(),
                                            sp.GetRequiredService<IConfigurationRoot>());
  });
  services.AddTransient<StatusClient>([](ServiceProvider& sp) {
    return std::make_shared<StatusClient>(sp.GetLogger<StatusListener>(), sp.GetRequiredService<RedisService>());
  });
}

void Program::WriteStartupMessage(Host& host) {
  auto logger = host.Services().GetLogger("Program");
  if (!logger) throw Exception("Logger missing!");
  Program::Logger = logger;
  logger->LogInformation("===============================");
  logger->LogInformation("=         Vantor Server        =");
  logger->LogInformation("===============================");
  logger->LogInformation(std::string("BitConverter is ") +
                         (std::endian::native == std::endian::little ? "Little" : "Big") + " Endian");
}

void Program::SetupStatusServer(Host& host) {
  auto statusListener = host.Services().GetService<StatusListener>();
  if (!statusListener) throw Exception("Status Service missing?");
  statusListener->Start();
}

void Program::SetupVantorServer(Host& host) {
  auto vantorListener = host.Services().GetService<VantorServerListener>();
  if (!vantorListener) throw Exception("Vantor Service missing?");
  try {
    vantorListener->Start();
  } catch (...) {
    // Listening happens inside the accept loop's task, which nobody awaits: its failure ends
    // the process at once, without the crash report of start-up failures.
    CrashHandler::FailFast(std::current_exception());
  }
  Program::Logger->LogInformation("Vantor Server is Running.");
}

int Program::Main(int argc, char** argv) {
  SetupGlobalExceptionHandler();
  Packet::InitializeLibrary();

  HostBuilder builder(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  LoadConfig(builder);
  SetupLogging(builder);
  SetupDependencyInjections(builder);
  auto host = builder.Build();
  WriteStartupMessage(*host);
  SetupStatusServer(*host);
  SetupVantorServer(*host);

  host->Run();
  return 0;
}

}  // namespace VantorServer
