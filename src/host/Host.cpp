#include "host/Host.h"

#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>

#include "host/configuration/ConfigurationChangeNotifier.h"
#include "host/configuration/ConfigurationRoot.h"
#include "host/logging/ConsoleLoggerProvider.h"
#include "host/configuration/HostConfiguration.h"
#include "host/HostEnvironment.h"
#include "host/IHostedService.h"
#include "host/logging/LogCategory.h"

namespace VantorServer {

struct HostStopSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool requested = false;

  void Request() {
    {
      std::lock_guard lock(mutex);
      requested = true;
    }
    changed.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return requested; });
  }
};

namespace {
constexpr std::string_view kLifetimeCategory = "VantorServer.Hosting.Lifetime";
}  // namespace

LoggingBuilder::LoggingBuilder() { providers_.push_back(ConsoleLoggerProvider::CreateDefault()); }

HostBuilder::HostBuilder(std::vector<std::string> args)
    : args_(std::move(args)), hostConfiguration_(HostConfiguration::Read(args_)), services_(std::make_shared<ServiceProvider>()) {}

void HostBuilder::AddConfiguration(std::shared_ptr<const IConfiguration> configuration) {
  hostConfiguration_.AddConfiguration(std::move(configuration));
}

namespace {

// Reads the changed settings files again and applies their logging levels. A file that does
// not load keeps its last good content, and levels that do not read keep the levels before.
void ReloadSettings(const HostConfiguration& merged, LoggerFactory& loggerFactory, ILogger& logger) {
  bool allLoaded = true;
  for (const auto& file : merged.SettingsFiles()) {
    try {
      file->Reload();
    } catch (const std::exception& e) {
      allLoaded = false;
      logger.Log(LogLevel::Error, e, "The settings file {File} was not reloaded; its last good settings stay.",
                 file->Path().string());
    }
  }
  try {
    loggerFactory.Configure(*merged.Configuration());
  } catch (const std::exception& e) {
    logger.Log(LogLevel::Error, e, "The changed logging levels were not applied; the levels before stay.");
    return;
  }
  if (allLoaded) logger.LogDebug("Reloaded the settings files in {ContentRoot}.", merged.ContentRoot().string());
}

}  // namespace

std::unique_ptr<Host> HostBuilder::Build() {
  const HostConfiguration& merged = hostConfiguration_;

  auto loggerFactory = std::make_shared<LoggerFactory>();
  loggerFactory->SetMinimumLevel(logging_.minimumLevel_);
  loggerFactory->Configure(*merged.Configuration());
  for (auto& provider : logging_.providers_) loggerFactory->AddProvider(provider);

  // The watcher's calls use only what it shares here, and the host stops it first. Services
  // that read sections of their own hear of a change once the files have been read again.
  LoggerPtr watcherLogger = loggerFactory->CreateLogger(LogCategoryOf<ConfigurationFileWatcher>());
  auto changes = std::make_shared<ConfigurationChangeNotifier>();
  auto settingsWatcher = std::make_unique<ConfigurationFileWatcher>(
      merged.ContentRoot(), merged.SettingsFileNames(),
      [merged, loggerFactory, watcherLogger, changes] {
        ReloadSettings(merged, *loggerFactory, *watcherLogger);
        changes->Notify();
      },
      watcherLogger);

  auto workers = std::make_shared<WorkerPool>();

  // The container is handed out to the services it makes without owning itself.
  services_->AddInstance<ServiceProvider>(std::shared_ptr<ServiceProvider>(services_.get(), [](ServiceProvider*) {}));
  services_->AddInstance<IConfiguration>(std::static_pointer_cast<IConfiguration>(merged.Configuration()));
  services_->AddInstance<LoggerFactory>(loggerFactory);
  services_->AddInstance<WorkerPool>(workers);
  services_->AddInstance<HostLifetime>(std::make_shared<HostLifetime>());
  services_->AddInstance<ConfigurationChangeNotifier>(changes);
  services_->AddInstance<HostEnvironment>(
      std::make_shared<HostEnvironment>(HostEnvironment{merged.EnvironmentName(), merged.ContentRoot()}));

  return std::make_unique<Host>(merged.Configuration(), merged.EnvironmentName(), merged.ContentRoot(),
                                std::move(loggerFactory), std::move(workers), services_, std::move(settingsWatcher));
}

Host::Host(std::shared_ptr<ConfigurationRoot> configuration, std::string environmentName,
           std::filesystem::path contentRoot, std::shared_ptr<LoggerFactory> loggerFactory,
           std::shared_ptr<WorkerPool> workers, std::shared_ptr<ServiceProvider> services,
           std::unique_ptr<ConfigurationFileWatcher> settingsWatcher)
    : configuration_(std::move(configuration)),
      environmentName_(std::move(environmentName)),
      contentRoot_(std::move(contentRoot)),
      loggerFactory_(std::move(loggerFactory)),
      workers_(std::move(workers)),
      services_(std::move(services)),
      settingsWatcher_(std::move(settingsWatcher)),
      lifetime_(services_->GetService<HostLifetime>()),
      lifetimeLogger_(loggerFactory_->CreateLogger(kLifetimeCategory)),
      stop_(std::make_shared<HostStopSignal>()) {}

Host::~Host() { Dispose(); }

const IConfiguration& Host::Configuration() const { return *configuration_; }

void Host::RequestStop() { stop_->Request(); }

void Host::Run() {
  // Gone before the pool shuts down: no I/O object outlives its context.
  std::optional<boost::asio::signal_set> signals(std::in_place, workers_->Context(), SIGINT, SIGTERM, SIGHUP);
  signals->async_wait([stop = stop_](const boost::system::error_code& error, int) {
    if (!error) stop->Request();
  });

  // The hosted service (the HTTP server) binds here; a failure to bind ends the start-up.
  const std::shared_ptr<IHostedService> hosted = services_->GetService<IHostedService>();
  if (hosted) hosted->Start();

  lifetimeLogger_->LogInformation("Application started. Press Ctrl+C to shut down.");
  lifetimeLogger_->LogInformation("Hosting environment: {EnvName}", environmentName_);
  lifetimeLogger_->LogInformation("Content root path: {ContentRoot}", contentRoot_.string());

  stop_->Wait();
  lifetimeLogger_->LogInformation("Application is shutting down...");
  signals->cancel();
  signals.reset();
  // Nothing new is taken in from here on: first the listeners stop accepting, then the HTTP
  // server does and lets its requests finish, and only then is the container disposed.
  if (lifetime_) lifetime_->Notify();
  if (hosted) hosted->Stop();
  Dispose();
}

void Host::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  // The watcher first: a reload in progress still uses the logger factory.
  if (settingsWatcher_) settingsWatcher_->Stop();
  if (lifetime_) lifetime_->Notify();
  // Services first (they may log and still use the pool), then the pool, then the logs,
  // so that the console writes out everything logged until here. The pool ends in phases
  // (see WorkerPool::Shutdown): what the disposal cancelled runs out on it first.
  services_->Dispose();
  workers_->Shutdown(kWorkerDrainPeriod);
  loggerFactory_->Dispose();
}

}  // namespace VantorServer
