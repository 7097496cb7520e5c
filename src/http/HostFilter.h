// The host's "AllowedHosts" check: a request whose Host (or :authority) names a host that
// the list does not hold is refused with 400 before anything else sees it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace VantorServer::Http {

class HostFilter {
 public:
  // Host names separated by ";" (empty entries dropped); "*" or nothing allows every host.
  // "*.example.com" allows every subdomain of example.com, not example.com itself.
  explicit HostFilter(std::string_view allowedHosts = {});

  bool AllowsAny() const { return allowsAny_; }
  // `host` as the request gave it, with or without a port. An empty host is allowed: a
  // request that needs one was refused by the protocol layer already.
  bool Allows(std::string_view host) const;

 private:
  std::vector<std::string> hosts_;     // lower case
  std::vector<std::string> suffixes_;  // ".example.com" for "*.example.com", lower case
  bool allowsAny_ = false;
};

}  // namespace VantorServer::Http
