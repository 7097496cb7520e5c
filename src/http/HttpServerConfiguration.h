// The HTTP server's own section of the host's merged configuration, "HttpServer": extra
// end points by URL, the default certificate, and the limits. The limits are read again when
// a watched settings file changes, and the new values apply to new connections.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "host/configuration/Configuration.h"
#include "host/logging/Logger.h"
#include "http/HttpEndpoint.h"
#include "http/HttpLimits.h"

namespace VantorServer::Http {

class HttpServerConfiguration {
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

  // Starts from `initial`; `read` gives the merged configuration anew, and is called when one
  // of `watched` has changed (checked at most once a second, when limits are asked for).
  HttpServerConfiguration(const IConfiguration& initial, std::function<std::shared_ptr<const IConfiguration>()> read,
                          std::vector<std::filesystem::path> watched, LoggerPtr logger);

  // Thread-safe; a section that no longer reads keeps the previous limits (and is logged).
  HttpLimits CurrentLimits();

 private:
  struct Stamp {
    bool exists = false;
    std::filesystem::file_time_type modified;
    std::uintmax_t size = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::vector<Stamp> Stamps() const;

  std::function<std::shared_ptr<const IConfiguration>()> read_;
  std::vector<std::filesystem::path> watched_;
  LoggerPtr logger_;
  std::mutex mutex_;
  std::vector<Stamp> stamps_;
  std::chrono::steady_clock::time_point lastCheck_;
  HttpLimits limits_;
};

}  // namespace VantorServer::Http
