#include "http/HttpLogScopes.h"

namespace VantorServer::Http {

std::string HttpLogScopes::ConnectionScopeText(std::uint64_t connectionId) {
  return "ConnectionId:" + std::to_string(connectionId);
}

std::string HttpLogScopes::RequestScopeText(std::string_view path, std::uint64_t requestId) {
  std::string text = "RequestPath:";
  text += path;
  text += " RequestId:";
  text += std::to_string(requestId);
  return text;
}

HttpLogScopes::Scope HttpLogScopes::OpenConnectionScope(std::uint64_t connectionId) {
  return Scope(ConnectionScopeText(connectionId));
}

HttpLogScopes::Scope HttpLogScopes::OpenRequestScope(std::string_view path, std::uint64_t requestId) {
  return Scope(RequestScopeText(path, requestId));
}

}  // namespace VantorServer::Http
