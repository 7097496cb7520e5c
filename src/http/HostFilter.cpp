/*
 * Parses the allowed list once into lower-case exact names, subdomain suffixes and an allow-all
 * flag, then tests each request's host against them. Both sides lose their letter case and exact
 * names also their port, so plain string comparison suffices.
 */
#include "http/HostFilter.h"

#include "host/TextHelpers.h"

namespace VantorServer::Http {

namespace {

// "example.com:8080" -> "example.com", "[::1]:80" -> "[::1]".
std::string_view WithoutPort(std::string_view host) {
  // The colons inside a bracketed IPv6 address are not port separators.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(0, close + 1);
  }
  const std::size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

}  // namespace

HostFilter::HostFilter(std::string_view allowedHosts) {
  while (!allowedHosts.empty()) {
    const std::size_t semicolon = allowedHosts.find(';');
    const std::string_view entry = TrimSpacesAndTabs(allowedHosts.substr(0, semicolon));
    // Without a semicolon the rest is consumed, which ends the loop; npos + 1 would wrap to 0 and
    // remove nothing.
    allowedHosts.remove_prefix(semicolon == std::string_view::npos ? allowedHosts.size() : semicolon + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      allowsAny_ = true;
    } else if (entry.starts_with("*.")) {
      // The dot is kept so that "*.example.com" does not match "badexample.com".
      suffixes_.push_back(ToLowerAscii(entry.substr(1)));
    } else {
      hosts_.push_back(ToLowerAscii(WithoutPort(entry)));
    }
  }
  if (hosts_.empty() && suffixes_.empty()) allowsAny_ = true;
}

bool HostFilter::Allows(std::string_view host) const {
  if (allowsAny_ || host.empty()) return true;
  const std::string name = ToLowerAscii(WithoutPort(host));
  for (const auto& allowed : hosts_) {
    if (name == allowed) return true;
  }
  for (const auto& suffix : suffixes_) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace VantorServer::Http
