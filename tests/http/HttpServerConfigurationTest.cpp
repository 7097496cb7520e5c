// The server's own configuration section: limits with their defaults and failures, extra
// end points by URL with their certificates, and limits read again when a settings file
// has changed.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/Exception.h"
#include "host/WorkerPool.h"
#include "host/configuration/ConfigurationBuilder.h"
#include "host/configuration/ReloadableJsonConfigurationProvider.h"
#include "http/HttpServer.h"
#include "http/HttpServerConfiguration.h"
#include "support/Files.h"

namespace VantorServer::Http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a root from keys in memory, so these tests need no file. Nested sections are spelled with
// colons in the key.
std::shared_ptr<ConfigurationRoot> Config(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
  return ConfigurationBuilder().AddInMemoryCollection(std::move(values)).Build();
}

TEST(HttpServerConfigurationTest, LimitsDefaultAndReadFromTheSection) {
  // An empty configuration must give the built-in values. They are compared with a fresh
  // HttpLimits instead of literals, so changing a default does not break this test.
  const HttpLimits defaults = HttpServerConfiguration::ReadLimits(*Config({}));
  EXPECT_EQ(defaults.maxRequestBodySize, HttpLimits{}.maxRequestBodySize);
  EXPECT_EQ(defaults.keepAliveTimeout, HttpLimits{}.keepAliveTimeout);

  // One key is written in lower case on purpose, so the lookup has to ignore case. The root is a
  // temporary that may die with this statement, so the limits must be a copy of their own.
  const HttpLimits limits = HttpServerConfiguration::ReadLimits(*Config({
      {"HttpServer:Limits:MaxConcurrentConnections", "50"},
      {"httpserver:limits:maxrequestheaderstotalsize", "4096"},
      {"HttpServer:Limits:MaxRequestBodySize", "1000"},
      {"HttpServer:Limits:RequestHeadersTimeoutSeconds", "5"},
      {"HttpServer:Limits:KeepAliveTimeoutSeconds", "60"},
      {"HttpServer:Limits:MinRequestBodyDataRate", "100"},
      {"HttpServer:Limits:MinRequestBodyDataRateGracePeriodSeconds", "2"},
      {"HttpServer:Limits:ShutdownGracePeriodSeconds", "10"},
      {"HttpServer:Limits:Http2:MaxStreamsPerConnection", "20"},
      {"HttpServer:Limits:Http2:HeaderTableSize", "0"},
      {"HttpServer:Limits:Http2:InitialStreamWindowSize", "1048576"},
  }));
  // The values differ from one another, so a limit read from a neighbour's key would show up here.
  // Zero is accepted for the header table size, although the next test has it refused as a
  // connection cap.
  EXPECT_EQ(limits.maxConcurrentConnections, 50u);
  EXPECT_EQ(limits.maxRequestHeadersTotalSize, 4096u);
  EXPECT_EQ(limits.maxRequestBodySize, 1000u);
  EXPECT_EQ(limits.requestHeadersTimeout, 5s);
  EXPECT_EQ(limits.keepAliveTimeout, 60s);
  EXPECT_EQ(limits.minDataRate, 100);
  EXPECT_EQ(limits.minDataRateGracePeriod, 2s);
  EXPECT_EQ(limits.shutdownGracePeriod, 10s);
  EXPECT_EQ(limits.http2MaxStreamsPerConnection, 20u);
  EXPECT_EQ(limits.http2HeaderTableSize, 0u);
  EXPECT_EQ(limits.http2InitialStreamWindowSize, 1048576u);
}

TEST(HttpServerConfigurationTest, BadLimitsFailWithTheKey) {
  // One failure of each kind: text that is no number, a cap of zero, a negative time, and a frame
  // size of 100, which is below the 16384 that HTTP/2 sets as the least.
  const std::pair<std::string, std::string> cases[] = {
      {"HttpServer:Limits:MaxRequestBodySize", "lots"},
      {"HttpServer:Limits:MaxConcurrentConnections", "0"},
      {"HttpServer:Limits:KeepAliveTimeoutSeconds", "-1"},
      {"HttpServer:Limits:Http2:MaxFrameSize", "100"},
  };
  for (const auto& [key, value] : cases) {
    // EXPECT_THROW would hide the message, which is what matters here. ADD_FAILURE does not end
    // the test, so the remaining cases still run.
    try {
      HttpServerConfiguration::ReadLimits(*Config({{key, value}}));
      ADD_FAILURE() << key << " accepted " << value;
    } catch (const std::exception& failure) {
      EXPECT_NE(std::string(failure.what()).find(key), std::string::npos) << failure.what();
    }
  }
}

TEST(HttpServerConfigurationTest, EndpointsAreReadByUrlWithTheirCertificates) {
  // The last argument is the directory against which relative certificate paths are resolved. The
  // checks below index the result as Local, Secure, V6.
  const auto endpoints = HttpServerConfiguration::ReadEndpoints(
      *Config({
          {"HttpServer:Endpoints:Local:Url", "http://127.0.0.1:8080"},
          {"HttpServer:Endpoints:Secure:Url", "https://*:8443"},
          {"HttpServer:Endpoints:Secure:Certificate:Path", "certs/site.pfx"},
          {"HttpServer:Endpoints:Secure:Certificate:Password", "pw"},
          {"HttpServer:Endpoints:V6:Url", "HTTPS://[::1]"},
          {"HttpServer:Certificates:Default:Path", "/etc/default.pfx"},
      }),
      "/srv/app");
  ASSERT_EQ(endpoints.size(), 3u);
  EXPECT_EQ(HttpEndpoint::Url(endpoints[0].address, endpoints[0].tls), "http://127.0.0.1:8080");
  // The host "*" becomes the IPv4 address for all interfaces.
  EXPECT_EQ(HttpEndpoint::Url(endpoints[1].address, endpoints[1].tls), "https://0.0.0.0:8443");
  EXPECT_EQ(endpoints[1].certificateFile, fs::path("/srv/app/certs/site.pfx"));
  EXPECT_EQ(endpoints[1].certificatePassword, "pw");
  // An upper-case scheme is accepted, and a URL without a port gets 443 under https.
  EXPECT_EQ(HttpEndpoint::Url(endpoints[2].address, endpoints[2].tls), "https://[::1]:443");
  // V6 names no certificate of its own, so it falls back to the default one. That path is absolute
  // and is therefore not joined to "/srv/app".
  EXPECT_EQ(endpoints[2].certificateFile, fs::path("/etc/default.pfx"));
  EXPECT_FALSE(endpoints[2].certificatePassword);

  // In turn: a scheme that is neither http nor https, a space in the host, a port above 65535, and
  // a path after the port.
  for (const std::string url : {"ftp://x:1", "http://host.invalid name:1", "http://1.2.3.4:70000", "http://1.2.3.4:1/path"}) {
    EXPECT_THROW(HttpServerConfiguration::ReadEndpoints(*Config({{"HttpServer:Endpoints:E:Url", url}}), "/"),
                 Exception)
        << url;
  }
  // The URL itself is well formed; it fails because https has neither its own certificate nor a
  // default.
  EXPECT_THROW(HttpServerConfiguration::ReadEndpoints(*Config({{"HttpServer:Endpoints:E:Url", "https://*:1"}}), "/"),
               Exception);
}

TEST(HttpServerConfigurationTest, ChangedSettingsFileGivesNewLimitsAndABrokenOneKeepsTheOld) {
  const fs::path dir = fs::temp_directory_path() / ("vantor-httpconfig-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "appsettings.json";
  Testing::WriteFile(file, R"({ "HttpServer": { "Limits": { "MaxConcurrentConnections": 5 } } })");
  auto settings = std::make_shared<ReloadableJsonConfigurationProvider>(file, true);
  // The null logger means that both the good and the failing reload below must get by without one.
  auto section = std::make_shared<HttpServerConfiguration>(ConfigurationBuilder().Add(settings).Build(), dir, nullptr);
  EXPECT_EQ(section->CurrentLimits().maxConcurrentConnections, 5u);
  WorkerPool pool(1);
  // The server is not started; it only serves as the target that Reload asks for.
  HttpServer server(pool, HttpServerOptions{});

  Testing::WriteFile(file, R"({ "HttpServer": { "Limits": { "MaxConcurrentConnections": 77 } } })");
  // The provider has to take in the file first, since the section builds its limits from what the
  // provider holds.
  settings->Reload();
  section->Reload(server);
  EXPECT_EQ(section->CurrentLimits().maxConcurrentConnections, 77u);

  Testing::WriteFile(file, R"({ "HttpServer": { "Limits": { "MaxConcurrentConnections": "many" } } })");
  // The text is still valid JSON, so the fault appears when the section converts "many" to a
  // number. The section must then keep 77 and let no exception out.
  settings->Reload();
  section->Reload(server);
  EXPECT_EQ(section->CurrentLimits().maxConcurrentConnections, 77u);
  pool.Stop();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace VantorServer::Http
