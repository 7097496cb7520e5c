// The HTTP server's own section of the host's merged configuration, "HttpServer": extra
// end points by URL, their certificates, and the limits; read again, and applied to the
// running server, whenever the host reports that its watched settings files changed.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "host/configuration/Configuration.h"
#include "host/configuration/ConfigurationChangeNotifier.h"
#include "host/logging/Logger.h"
#include "http/HttpEndpoint.h"
#include "http/HttpLimits.h"

namespace VantorServer::Http {

class HttpServer;

class HttpServerConfiguration : public std::enable_shared_from_this<HttpServerConfiguration> {
 public:
  static constexpr std::string_view kSectionName = "HttpServer";

  // The limits of the section, each defaulting to HttpLimits' value. A value that does not
  // convert throws the configuration's conversion failure; one out of range throws an
  // Exception naming the key.
  static HttpLimits ReadLimits(const IConfiguration& configuration);
  // "HttpServer:Endpoints:<name>:Url" ("http://0.0.0.0:8080", "https://*:8443", "[::]" for
  // IPv6), with "Certificate:Path" and "Certificate:Password" for an https end point, else
  // "HttpServer:Certificates:Default". Certificate paths are relative to the content root.
  static std::vector<HttpEndpoint> ReadEndpoints(const IConfiguration& configuration,
                                                 const std::filesystem::path& contentRoot);

  // Reads the section of `configuration` at once, failing as ReadLimits and ReadEndpoints
  // do. `configuration` is the host's live merged view, which Reload reads again.
  HttpServerConfiguration(std::shared_ptr<const IConfiguration> configuration, std::filesystem::path contentRoot,
                          LoggerPtr logger);

  // Thread-safe; what the last successful read (or reload) gave.
  HttpLimits CurrentLimits() const;
  std::vector<HttpEndpoint> Endpoints() const;

  // Reads the section again and applies it to `server`: first its end points and
  // certificates (HttpServer::Reload), then its limits, which new connections get. A section
  // that does not read, a certificate that does not load or an address that cannot be bound
  // is logged at Error and changes nothing; what was applied is logged at Information.
  // Never throws; reloads run one at a time.
  void Reload(HttpServer& server);

  // From now on, every change that `changes` reports reloads the section into `server`, until
  // this object or the server is gone. Needs this object to be owned by a shared_ptr.
  void ReloadOnChange(ConfigurationChangeNotifier& changes, std::weak_ptr<HttpServer> server);

 private:
  const std::shared_ptr<const IConfiguration> configuration_;
  const std::filesystem::path contentRoot_;
  const LoggerPtr logger_;
  std::mutex reloadMutex_;  // one reload at a time, so that the last read is the one applied
  mutable std::mutex mutex_;  // guards the two values below
  HttpLimits limits_;
  std::vector<HttpEndpoint> endpoints_;
  std::shared_ptr<void> subscription_;
};

}  // namespace VantorServer::Http
