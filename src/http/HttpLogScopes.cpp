/*
 * Builds the texts that label a connection or a request in the log and opens scopes holding them.
 */
#include "http/HttpLogScopes.h"

#include <charconv>

namespace VantorServer::Http {

std::string HttpLogScopes::ConnectionScopeText(std::uint64_t connectionId) {
  return "ConnectionId:" + std::to_string(connectionId);
}

std::string HttpLogScopes::RequestScopeText(std::string_view path, std::uint64_t requestId) {
  // Made for every request: one allocation of the right size, no temporaries.
  constexpr std::string_view kPathLabel = "RequestPath:";
  constexpr std::string_view kIdLabel = " RequestId:";
  // A 64-bit number has at most 20 digits, so to_chars cannot run out of room here. It writes no
  // terminator; number.ptr marks the end.
  char digits[24];
  const auto number = std::to_chars(digits, digits + sizeof digits, requestId);
  std::string text;
  // Path "/a" with id 7 reserves 12 + 2 + 11 + 1 = 26 characters, exactly "RequestPath:/a
  // RequestId:7".
  text.reserve(kPathLabel.size() + path.size() + kIdLabel.size() + static_cast<std::size_t>(number.ptr - digits));
  text.append(kPathLabel.data(), kPathLabel.size());
  text.append(path.data(), path.size());
  text.append(kIdLabel.data(), kIdLabel.size());
  text.append(digits, number.ptr);
  return text;
}

HttpLogScopes::Scope HttpLogScopes::OpenConnectionScope(std::uint64_t connectionId) {
  return Scope(ConnectionScopeText(connectionId));
}

HttpLogScopes::Scope HttpLogScopes::OpenRequestScope(std::string_view path, std::uint64_t requestId) {
  return Scope(RequestScopeText(path, requestId));
}

}  // namespace VantorServer::Http
