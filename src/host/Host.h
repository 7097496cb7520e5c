// The application host: the merged configuration, the service container, the logging and the
// worker pool, a run that blocks until the process is asked to stop, and the shutdown.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/configuration/Configuration.h"
#include "host/configuration/ConfigurationFileWatcher.h"
#include "host/configuration/HostConfiguration.h"
#include "host/logging/Logger.h"
#include "host/logging/LoggerFactory.h"
#include "host/ServiceProvider.h"
#include "host/StoppingEvent.h"
#include "host/WorkerPool.h"

namespace VantorServer {

class ConfigurationRoot;

// What the host's logging will be made of; the default is the multi-line console log.
class LoggingBuilder {
 public:
  LoggingBuilder();
  void ClearProviders() { providers_.clear(); }
  void AddProvider(std::shared_ptr<ILoggerProvider> provider) { providers_.push_back(std::move(provider)); }
  void SetMinimumLevel(LogLevel level) { minimumLevel_ = level; }

 private:
  friend class HostBuilder;
  std::vector<std::shared_ptr<ILoggerProvider>> providers_;
  LogLevel minimumLevel_ = LogLevel::Information;
};

class Host;

class HostBuilder {
 public:
  // `args` are the process's arguments without the program name. Reads the host's own
  // configuration sources at once (the environment, the settings files, the command line):
  // a settings file that does not load fails here.
  explicit HostBuilder(std::vector<std::string> args);

  // The process's arguments, as given to the constructor.
  const std::vector<std::string>& Arguments() const { return args_; }

  // The strongest configuration source, added after the host's own ones.
  void AddConfiguration(std::shared_ptr<const IConfiguration> configuration);
  // The merged view of the sources added so far.
  const IConfiguration& Configuration() const { return *hostConfiguration_.Configuration(); }
  LoggingBuilder& Logging() { return logging_; }
  // Registrations made here are kept by the host's container.
  ServiceProvider& Services() { return *services_; }

  // Makes the logging and the worker pool, registers the host's own services
  // (IConfiguration, LoggerFactory, WorkerPool, ConfigurationChangeNotifier, HostLifetime,
  // the container itself) and starts watching the settings files: a change of their "Logging" levels
  // applies to every logger, and then the notifier's subscribers are called.
  std::unique_ptr<Host> Build();

 private:
  std::vector<std::string> args_;
  HostConfiguration hostConfiguration_;
  LoggingBuilder logging_;
  std::shared_ptr<ServiceProvider> services_;
};

class Host {
 public:
  // How long the worker threads may go on at shutdown, once everything has been told to end,
  // before what still waits (a statement that the database never answers) is abandoned.
  static constexpr std::chrono::milliseconds kWorkerDrainPeriod{2'000};

  Host(std::shared_ptr<ConfigurationRoot> configuration, std::string environmentName,
       std::filesystem::path contentRoot, std::shared_ptr<LoggerFactory> loggerFactory,
       std::shared_ptr<WorkerPool> workers, std::shared_ptr<ServiceProvider> services,
       std::unique_ptr<ConfigurationFileWatcher> settingsWatcher = nullptr);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  ServiceProvider& Services() { return *services_; }
  const IConfiguration& Configuration() const;
  WorkerPool& Workers() { return *workers_; }

  // Blocks until SIGINT, SIGTERM or SIGHUP arrives (or RequestStop is called), then stops in
  // phases: the HostLifetime's stopping (the listeners stop taking connections), the HTTP
  // server's stop, the container's disposal, the worker pool's shutdown, the logs.
  void Run();
  void RequestStop();

 private:
  void Dispose();

  std::shared_ptr<ConfigurationRoot> configuration_;
  std::string environmentName_;
  std::filesystem::path contentRoot_;
  std::shared_ptr<LoggerFactory> loggerFactory_;
  std::shared_ptr<WorkerPool> workers_;
  std::shared_ptr<ServiceProvider> services_;
  std::unique_ptr<ConfigurationFileWatcher> settingsWatcher_;
  std::shared_ptr<HostLifetime> lifetime_;
  LoggerPtr lifetimeLogger_;
  std::shared_ptr<struct HostStopSignal> stop_;
  bool disposed_ = false;
};

}  // namespace VantorServer
