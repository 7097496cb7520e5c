/*
 * Turns one configuration section into typed end points and limits, then carries later edits into
 * a running server. Both the constructor and Reload go through ReadEndpoints and ReadLimits, so a
 * changed section is held to the same checks as the first one. Results are built in local values
 * and stored only once everything has succeeded, which keeps the last good state on a failure.
 * reloadMutex_ serializes whole reloads, while mutex_ covers just the copying of the stored limits
 * and end points, and is taken second when both are held.
 */
#include "http/HttpServerConfiguration.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <optional>
#include <string>

#include "host/Exception.h"
#include "host/TextHelpers.h"
#include "host/configuration/BindingExtensions.h"
#include "http/HttpServer.h"

namespace VantorServer::Http {

namespace fs = std::filesystem;

namespace {

// Takes the path below the section: "Limits:Http2:MaxFrameSize" becomes
// "HttpServer:Limits:Http2:MaxFrameSize". Error messages use the same full key, so they show what
// to look for in the settings.
std::string Key(std::string_view rest) { return std::string(HttpServerConfiguration::kSectionName) + ":" + std::string(rest); }

// A whole number of at least `minimum`; none when the key is absent.
std::optional<int> ReadNumber(const IConfiguration& configuration, std::string_view name, int minimum) {
  const std::string key = Key(name);
  const std::optional<int> value = BindingExtensions::GetValue<std::optional<int>>(configuration, key);
  // An absent key skips the range check and comes back empty, which lets callers tell "not set"
  // from a set 0.
  if (value && *value < minimum) {
    throw Exception("The configuration value at '" + key + "' must be at least " + std::to_string(minimum) + ".");
  }
  return value;
}

// Leaves `target` untouched when the key is absent, so whatever default it holds stays. The cast
// can go to an unsigned type because every caller passes a minimum of 0 or more, so no negative
// number reaches it.
template <class T>
void ReadInto(const IConfiguration& configuration, std::string_view name, int minimum, T& target) {
  if (const auto value = ReadNumber(configuration, name, minimum)) target = static_cast<T>(*value);
}

void ReadSeconds(const IConfiguration& configuration, std::string_view name, int minimum,
                 std::chrono::milliseconds& target) {
  // The assignment converts to milliseconds: a configured 30 is stored as 30000.
  if (const auto value = ReadNumber(configuration, name, minimum)) target = std::chrono::seconds(*value);
}

HttpEndpoint ParseUrl(std::string_view url, const std::string& key) {
  // Always throws; the return type exists so that `return fail();` fits in a function returning an
  // HttpEndpoint.
  auto fail = [&]() -> HttpEndpoint {
    throw Exception("The end point URL '" + std::string(url) + "' at '" + key +
                    "' is not of the form http://host:port or https://host:port.");
  };
  HttpEndpoint endpoint;
  std::string_view rest = url;
  if (StartsWithIgnoreAsciiCase(rest, "https://")) {
    endpoint.tls = true;
    rest.remove_prefix(8);
  } else if (StartsWithIgnoreAsciiCase(rest, "http://")) {
    rest.remove_prefix(7);
  } else {
    return fail();
  }
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return fail();
    rest = rest.substr(0, slash);
  }
  std::string_view host;
  std::string_view port;
  // An IPv6 address contains colons itself, so its brackets mark where the host ends before a port
  // is looked for.
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail();
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    // After the bracket there may be nothing or a colon with the port; "[::1]8080" is refused.
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return fail();
      port = rest.substr(1);
    }
  } else {
    // Without a colon, rfind gives npos, substr then takes the whole rest as the host, and the
    // port stays empty.
    const std::size_t colon = rest.rfind(':');
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  unsigned portNumber = endpoint.tls ? 443 : 80;
  if (!port.empty()) {
    const auto result = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    // The pointer check refuses trailing characters such as "80a", which from_chars would
    // otherwise accept as 80. 70000 parses but exceeds the port range, so the narrowing cast below
    // never cuts a value off. Port 0 passes, and the real port is then known only after binding.
    if (result.ec != std::errc() || result.ptr != port.data() + port.size() || portNumber > 65535) return fail();
  }
  boost::asio::ip::address address;
  if (host == "*" || host == "+" || host.empty()) {
    address = boost::asio::ip::address_v4::any();
  } else if (host == "localhost") {
    address = boost::asio::ip::address_v4::loopback();
  } else {
    boost::system::error_code error;
    // make_address reads address literals and does no name lookup, so a DNS name ends in the
    // error. The overload with an error code is used so that the exception names the URL and its
    // key.
    address = boost::asio::ip::make_address(std::string(host), error);
    if (error) return fail();
  }
  endpoint.address = boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(portNumber));
  return endpoint;
}

}  // namespace

// Starts from the defaults of HttpLimits and overwrites only the keys that are set, so removing a
// key and reloading brings its default back. A single bad value throws and discards the whole set.
HttpLimits HttpServerConfiguration::ReadLimits(const IConfiguration& configuration) {
  HttpLimits limits;
  ReadInto(configuration, "Limits:MaxConcurrentConnections", 1, limits.maxConcurrentConnections);
  ReadInto(configuration, "Limits:MaxRequestHeadersTotalSize", 1024, limits.maxRequestHeadersTotalSize);
  ReadInto(configuration, "Limits:MaxRequestBodySize", 0, limits.maxRequestBodySize);
  ReadSeconds(configuration, "Limits:RequestHeadersTimeoutSeconds", 1, limits.requestHeadersTimeout);
  ReadSeconds(configuration, "Limits:KeepAliveTimeoutSeconds", 1, limits.keepAliveTimeout);
  if (const auto rate = ReadNumber(configuration, "Limits:MinRequestBodyDataRate", 1)) {
    limits.minDataRate = *rate;
  }
  ReadSeconds(configuration, "Limits:MinRequestBodyDataRateGracePeriodSeconds", 0,
              limits.minDataRateGracePeriod);
  ReadSeconds(configuration, "Limits:ShutdownGracePeriodSeconds", 0, limits.shutdownGracePeriod);
  ReadInto(configuration, "Limits:Http2:MaxStreamsPerConnection", 1, limits.http2MaxStreamsPerConnection);
  ReadInto(configuration, "Limits:Http2:HeaderTableSize", 0, limits.http2HeaderTableSize);
  ReadInto(configuration, "Limits:Http2:MaxRequestHeaderFieldSize", 1024, limits.http2MaxRequestHeaderFieldSize);
  // 65535 is HTTP/2's own initial window, so configuration can only raise it. Reading through an
  // int also keeps the value within the protocol's largest window, 2147483647.
  ReadInto(configuration, "Limits:Http2:InitialConnectionWindowSize", 65535, limits.http2InitialConnectionWindowSize);
  ReadInto(configuration, "Limits:Http2:InitialStreamWindowSize", 65535, limits.http2InitialStreamWindowSize);
  ReadInto(configuration, "Limits:Http2:MaxFrameSize", 16384, limits.http2MaxFrameSize);
  // HTTP/2 allows frame sizes from 16384 to 16777215; ReadNumber checks only the lower bound, so
  // the upper one is checked here.
  if (limits.http2MaxFrameSize > 16777215) {
    throw Exception("The configuration value at '" + Key("Limits:Http2:MaxFrameSize") +
                    "' must be at most 16777215.");
  }
  return limits;
}

// The end points come out in the order GetChildKeys lists their names. The first invalid one
// throws, so a caller gets the full list or none.
std::vector<HttpEndpoint> HttpServerConfiguration::ReadEndpoints(const IConfiguration& configuration,
                                                                 const fs::path& contentRoot) {
  std::vector<HttpEndpoint> endpoints;
  const auto defaultPath = configuration.Get(Key("Certificates:Default:Path"));
  const auto defaultPassword = configuration.Get(Key("Certificates:Default:Password"));
  for (const std::string& name : configuration.GetChildKeys(Key("Endpoints"))) {
    const std::string prefix = "Endpoints:" + name + ":";
    const std::string urlKey = Key(prefix + "Url");
    const std::optional<std::string> url = configuration.Get(urlKey);
    if (!url || url->empty()) throw Exception("The end point '" + name + "' has no value at '" + urlKey + "'.");
    HttpEndpoint endpoint = ParseUrl(*url, urlKey);
    if (endpoint.tls) {
      std::optional<std::string> path = configuration.Get(Key(prefix + "Certificate:Path"));
      std::optional<std::string> password = configuration.Get(Key(prefix + "Certificate:Password"));
      // Path and password are replaced as a pair, so the default file is never opened with the end
      // point's own password. An end point that sets only a password therefore loses it to the
      // default's.
      if (!path || path->empty()) {
        path = defaultPath;
        password = defaultPassword;
      }
      if (!path || path->empty()) {
        throw Exception("The https end point '" + name + "' has no certificate: set '" +
                        Key(prefix + "Certificate:Path") + "' or '" + Key("Certificates:Default:Path") + "'.");
      }
      // The path operator joins a relative path to the content root, while an absolute path
      // replaces it.
      endpoint.certificateFile = contentRoot / *path;
      endpoint.certificatePassword = password;
    }
    endpoints.push_back(std::move(endpoint));
  }
  return endpoints;
}

// No lock is needed here, since no other thread can have the object yet. An invalid section throws
// out of the constructor, so an instance always holds values that were read successfully.
HttpServerConfiguration::HttpServerConfiguration(std::shared_ptr<const IConfiguration> configuration,
                                                 fs::path contentRoot, LoggerPtr logger)
    : configuration_(std::move(configuration)), contentRoot_(std::move(contentRoot)), logger_(std::move(logger)) {
  endpoints_ = ReadEndpoints(*configuration_, contentRoot_);
  limits_ = ReadLimits(*configuration_);
}

HttpLimits HttpServerConfiguration::CurrentLimits() const {
  // Takes mutex_ and not reloadMutex_, so a caller doesn't wait while a reload reads certificates
  // or binds sockets. The returned copy stays the same whatever a later reload stores.
  std::lock_guard lock(mutex_);
  return limits_;
}

std::vector<HttpEndpoint> HttpServerConfiguration::Endpoints() const {
  std::lock_guard lock(mutex_);
  return endpoints_;
}

void HttpServerConfiguration::Reload(HttpServer& server) {
  std::lock_guard reloading(reloadMutex_);
  HttpLimits limits;
  std::vector<HttpEndpoint> endpoints;
  try {
    // Both reads finish before the server is touched, so a bad limit also keeps new end points
    // from being applied.
    endpoints = ReadEndpoints(*configuration_, contentRoot_);
    limits = ReadLimits(*configuration_);
  } catch (const std::exception& failure) {
    if (logger_) {
      logger_->Log(LogLevel::Error, failure,
                   "The changed '{Section}' section could not be read; the HTTP server goes on as before.",
                   kSectionName);
    }
    return;
  }
  HttpServer::ReloadResult result;
  try {
    // Passes a copy, because the list is stored below once the server has accepted it. This call
    // can wait for removed end points to stop accepting, so Reload must not run on the server's
    // worker pool.
    result = server.Reload(endpoints);
  } catch (const std::exception& failure) {
    if (logger_) {
      logger_->Log(LogLevel::Error, failure,
                   "The changed '{Section}' section could not be applied; the HTTP server goes on as before.",
                   kSectionName);
    }
    return;
  }
  // A stopped server applied nothing, so the stored values stay as they were and no success is
  // logged.
  if (result.stopped) return;
  {
    // Stored only after the server took the end points, so a failed bind leaves the old limits in
    // force too. The lock spans just these two assignments.
    std::lock_guard lock(mutex_);
    limits_ = limits;
    endpoints_ = std::move(endpoints);
  }
  if (!logger_) return;
  const auto list = [](const std::vector<std::string>& urls) {
    std::string text;
    // The separator goes before each URL but the first, so two URLs give "a, b"; an empty list is
    // logged as "none".
    for (const std::string& url : urls) text += (text.empty() ? "" : ", ") + url;
    return text.empty() ? std::string("none") : text;
  };
  // Empty() compares end points and certificates only, so this branch also covers a reload in
  // which nothing but limits changed.
  if (result.Empty()) {
    logger_->LogInformation(
        "Read the changed '{Section}' section again: the end points and certificates are unchanged; new "
        "connections get its limits.",
        kSectionName);
  } else {
    logger_->LogInformation(
        "Applied the changed '{Section}' section: listening now also on {Added}; no longer on {Removed}; a new "
        "certificate or scheme on {Changed}. New connections get these and its limits.",
        kSectionName, list(result.added), list(result.removed), list(result.changed));
  }
}

// The callback holds both objects weakly, so the subscription, which this object itself keeps,
// extends the life of neither. If this object is not owned by a shared_ptr, weak_from_this() is
// empty and changes are silently ignored.
void HttpServerConfiguration::ReloadOnChange(ConfigurationChangeNotifier& changes, std::weak_ptr<HttpServer> server) {
  subscription_ = changes.Subscribe([self = weak_from_this(), server = std::move(server)] {
    // Locking both pointers keeps the two objects alive until the reload returns, even if their
    // owners let go meanwhile.
    const auto section = self.lock();
    const auto target = server.lock();
    if (section && target) section->Reload(*target);
  });
}

}  // namespace VantorServer::Http
