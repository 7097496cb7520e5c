/*
 * Starts the server process and wires its parts together. Main loads the settings, registers
 * factories with the host builder, builds the host, starts the listeners and then hands control to
 * the host's run. The registrations only describe how objects are made; the web server itself is
 * made from them when the host runs, after the routes have been mapped. The steps share the
 * configuration root and the logger through static members, so each step relies on the earlier
 * ones having filled them.
 */
#include "Program.h"

#include <algorithm>
#include <bit>
#include <filesystem>
#include <string>
#include <vector>

#include "api/ApiRoutes.h"
#include "data/MySQLRepository.h"
#include "data/RedisService.h"
#include "data/UserService.h"
#include "data/WorldService.h"
#include "host/configuration/BindingExtensions.h"
#include "host/configuration/ConfigurationChangeNotifier.h"
#include "host/configuration/ConfigurationRoot.h"
#include "host/logging/ConsoleLoggerProvider.h"
#include "host/CrashHandler.h"
#include "host/logging/FileLoggerProvider.h"
#include "host/logging/LoggerFactory.h"
#include "host/Host.h"
#include "host/configuration/HostConfiguration.h"
#include "host/StandardExceptions.h"
#include "host/ArgumentException.h"
#include "host/HeapTrimmer.h"
#include "host/HostEnvironment.h"
#include "host/IHostedService.h"
#include "host/WorkerPool.h"
#include "http/HostFilter.h"
#include "http/HttpRouter.h"
#include "http/HttpServer.h"
#include "http/HttpServerConfiguration.h"
#include "http/StaticFileProvider.h"
#include "protocol/Packet.h"
#include "servers/PacketHandler.h"
#include "servers/StatusClient.h"
#include "servers/StatusListener.h"
#include "servers/VantorClient.h"
#include "servers/VantorServerListener.h"

namespace VantorServer {

void Program::SetupGlobalExceptionHandler() { CrashHandler::Install(); }

void Program::LoadConfig(HostBuilder& builder) {
  // The file is looked up in the working directory, not in the content root that the certificate
  // path uses. Later steps dereference this root, so nothing that reads settings may run before it
  // is set.
  Program::Config =
      HostConfiguration::LoadConfigJson(std::filesystem::current_path() / HostConfiguration::kConfigFileName);
  builder.AddConfiguration(Program::Config);
}

void Program::SetupLogging(HostBuilder& builder) {
  auto logsPath = BindingExtensions::GetValue<std::optional<std::string>>(Program::Config.get(), "LogsPath");
  // Without a path the function returns before the providers are cleared, so the builder's own
  // logging set-up stays in force.
  if (!logsPath || logsPath->empty()) return;
  // Missing parent directories are created too, and an existing directory is no error. A failure
  // throws here, before the logging set-up is touched.
  std::filesystem::create_directories(*logsPath);

  auto& logging = builder.Logging();
  logging.ClearProviders();
  logging.SetMinimumLevel(LogLevel::Information);
  logging.AddProvider(std::make_shared<FileLoggerProvider>(*logsPath));
  logging.AddProvider(ConsoleLoggerProvider::CreateSingleLine());
}

// The factories look up their dependencies when they run, not when they are registered, so the
// order of registrations is free: the listener below asks for a PacketHandler that is registered
// after it.
void Program::SetupDependencyInjections(HostBuilder& builder) {
  auto& services = builder.Services();
  // This registers the program's own settings root. Services that ask for IConfiguration instead
  // get the host's merged view, so the two types are not interchangeable in the factories below.
  services.AddInstance<IConfigurationRoot>(Program::Config);
  services.AddTransient<MySQLRepository>(
      [](ServiceProvider& sp) { return std::make_shared<MySQLRepository>(sp.GetLogger<MySQLRepository>()); });
  services.AddSingleton<RedisService>([](ServiceProvider& sp) {
    return std::make_shared<RedisService>(sp.GetLogger<RedisService>(), sp.GetService<IConfigurationRoot>());
  });
  services.AddTransient<UserService>([](ServiceProvider& sp) {
    // One UserService leads to two requests for a transient MySQLRepository, one here and one
    // inside the WorldService factory, so the two services do not share a repository. The
    // RedisService underneath is the one singleton.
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
  // Each client gets its own user and world services, while the packet handler and the Redis
  // service are shared by all clients and so must bear use from several of them.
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

namespace {

constexpr std::string_view kLifetimeCategory = "VantorServer.Hosting.Lifetime";

// A port of an end point the server binds: 0 to 65535.
unsigned short ListenPort(int port) {
  // The check comes before the narrowing cast, which would otherwise wrap silently: 65536 would
  // become port 0 and -1 would become 65535. Port 0 itself passes, and the system then picks a
  // free port.
  if (port < 0 || port > 65535) {
    throw ArgumentException("Specified argument was out of the range of valid values.", "port");
  }
  return static_cast<unsigned short>(port);
}

// The program's own end points, read when the server is made (start-up step 12): the plain
// one always, the TLS one only when APIUseTls is true, so that the TLS keys are not read
// otherwise.
std::vector<Http::HttpEndpoint> ProgramEndpoints(const std::filesystem::path& contentRoot) {
  const IConfiguration& config = *Program::Config;
  std::vector<Http::HttpEndpoint> endpoints;
  Http::HttpEndpoint plain;
  plain.address = {boost::asio::ip::address_v4::any(), ListenPort(BindingExtensions::GetValue<int>(config, "APIListenPort"))};
  endpoints.push_back(plain);

  if (BindingExtensions::GetValue<std::optional<bool>>(config, "APIUseTls").value_or(false)) {
    // A missing key means 443, but a configured value still goes through the same range check as
    // the plain port.
    const int port = BindingExtensions::GetValue<std::optional<int>>(config, "APITlsListenPort").value_or(443);
    Http::HttpEndpoint tls;
    tls.address = {boost::asio::ip::address_v4::any(), ListenPort(port)};
    tls.tls = true;
    const auto file = BindingExtensions::GetValue<std::optional<std::string>>(config, "APITlsPFXCertificateFile");
    // A relative name is resolved against the content root, while an absolute path replaces it, as
    // the path operator defines. With no setting the result is certificate.pfx inside the content
    // root.
    tls.certificateFile = contentRoot / file.value_or("certificate.pfx");
    tls.certificatePassword = BindingExtensions::GetValue<std::optional<std::string>>(config, "APITlsPFXPassword");
    endpoints.push_back(tls);
  }
  return endpoints;
}

}  // namespace

void Program::ConfigureWebServer(HostBuilder& builder) {
  auto& services = builder.Services();
  // The router must be a singleton: SetupAPIServer fills the same object whose dispatcher the
  // server takes below.
  services.AddSingleton<Http::HttpRouter>(
      [](ServiceProvider& sp) { return std::make_shared<Http::HttpRouter>(sp.GetLogger<Http::HttpRouter>()); });
  // Made when the host runs (step 12): the keys are read and converted only then.
  services.AddSingleton<IHostedService>([](ServiceProvider& sp) {
    const auto environment = sp.GetRequiredService<HostEnvironment>();
    // The section is read from the host's merged view, which the host reads again when a
    // watched settings file changes; the program's own end points above are never reloaded.
    std::vector<Http::HttpEndpoint> endpoints = ProgramEndpoints(environment->ContentRoot);
    auto section = std::make_shared<Http::HttpServerConfiguration>(
        sp.GetRequiredService<IConfiguration>(), environment->ContentRoot, sp.GetLogger<Http::HttpServerConfiguration>());

    Http::HttpServerOptions options;
    options.endpoints = std::move(endpoints);
    options.sectionEndpoints = section->Endpoints();
    // The limits are passed as a function so that the server can ask for the current ones after a
    // reload. The captured pointer keeps the section alive for as long as the function exists.
    options.limits = [section] { return section->CurrentLimits(); };
    options.dispatcher = sp.GetRequiredService<Http::HttpRouter>()->Dispatcher();
    options.logger = sp.GetLogger<Http::HttpServer>();
    options.lifetimeLogger = sp.GetLogger(kLifetimeCategory);
    auto server = std::make_shared<Http::HttpServer>(*sp.GetRequiredService<WorkerPool>(), std::move(options));
    // The notifier is optional; without one the section keeps the values read at start. The server
    // must already exist here, because the reload is given it.
    if (const auto changes = sp.GetService<ConfigurationChangeNotifier>()) section->ReloadOnChange(*changes, server);
    return server;
  });
}

// Needs WriteStartupMessage to have run, since the listen lines go through the logger stored
// there. It must also finish before the host runs, so that the server starts with its routes in
// place.
void Program::SetupAPIServer(Host& host) {
  // The route setup is work that nobody awaits: a failure in it ends the process at once,
  // without the crash report.
  try {
    auto& services = host.Services();
    const auto router = services.GetRequiredService<Http::HttpRouter>();
    const auto environment = services.GetRequiredService<HostEnvironment>();
    const IConfiguration& merged = host.Configuration();

    router->UseStaticFiles(std::make_shared<Http::StaticFileProvider>(
        Http::StaticFileProvider::ResolveWebRoot(environment->ContentRoot, merged.Get("webroot"))));
    router->UseHostFilter(Http::HostFilter(merged.Get("AllowedHosts").value_or("")));
    router->SetDevelopment(environment->IsDevelopment());

    Api::ApiRouteOptions options;
    options.environmentName = environment->EnvironmentName;
    for (auto& route : Api::ApiRoutes::Build(services, std::move(options))) {
      // The handler is moved out of the route, which is why the loop takes a non-const reference;
      // method and path are still read from it.
      router->Map(route.method, route.path, std::move(route.handler));
    }
    Api::ApiRoutes::LogListenLines(*Program::Config, *Program::Logger);
  } catch (...) {
    // The lines logged before the failure (the first listen line) are written out before
    // the process ends; the console writes them on a thread of its own.
    const std::exception_ptr failure = std::current_exception();
    if (const auto loggerFactory = host.Services().GetService<LoggerFactory>()) loggerFactory->Dispose();
    CrashHandler::FailFast(failure);
  }
}

void Program::WriteStartupMessage(Host& host) {
  auto logger = host.Services().GetLogger("Program");
  if (!logger) throw Exception("Logger missing!");
  // Stored for the later steps, which dereference it without a check; the null test above is what
  // makes that valid.
  Program::Logger = logger;
  logger->LogInformation("===============================");
  logger->LogInformation("=         Vantor Server        =");
  logger->LogInformation("===============================");
  // One operand has to be a std::string, as two character pointers cannot be added. On x86-64 the
  // line reads "BitConverter is Little Endian".
  logger->LogInformation(std::string("BitConverter is ") +
                         (std::endian::native == std::endian::little ? "Little" : "Big") + " Endian");
}

void Program::SetupStatusServer(Host& host) {
  auto statusListener = host.Services().GetService<StatusListener>();
  if (!statusListener) throw Exception("Status Service missing?");
  // A failure to start leaves through Main as an ordinary exception, unlike the game listener's
  // below, which ends the process on the spot.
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
  HeapTrimmer::ConfigureAllocator();
  // Installed ahead of the steps that read files and open ports, so that their failures are
  // already covered by it.
  SetupGlobalExceptionHandler();
  Packet::InitializeLibrary();

  // Skips the program name: argc 3 gives two arguments. With argc 0 the minimum keeps both ends of
  // the range equal, so the list is empty rather than starting past its end.
  HostBuilder builder(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  LoadConfig(builder);
  SetupLogging(builder);
  SetupDependencyInjections(builder);
  ConfigureWebServer(builder);
  // All registrations have to be made before this call, since the steps after it resolve services
  // from the built host.
  auto host = builder.Build();
  WriteStartupMessage(*host);
  SetupAPIServer(*host);
  SetupStatusServer(*host);
  SetupVantorServer(*host);

  // What a database outage leaves in the workers' arenas would otherwise stay resident for
  // the life of the process.
  HeapTrimmer heapTrimmer;
  // The trimmer is declared after the host, so it is destroyed first once the run returns.
  host->Run();
  return 0;
}

}  // namespace VantorServer
