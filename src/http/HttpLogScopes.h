// Where the HTTP layer opens the logging scopes of a connection (" => ConnectionId:<id>")
// and of a request (" => RequestPath:<path> RequestId:<id>"): one place for each, so that
// the scopes of the logging layer plug in here and nowhere else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/logging/LogScope.h"

namespace VantorServer::Http {

class HttpLogScopes {
 public:
  // The texts of the two scopes, as the one-line console log prints them after " => ".
  static std::string ConnectionScopeText(std::uint64_t connectionId);
  static std::string RequestScopeText(std::string_view path, std::uint64_t requestId);

  // Held for as long as the connection or the request is served. A coroutine may be
  // suspended and resumed among other connections' work on the same thread, so the scope
  // travels with the coroutine's flow (SpawnWithLogScopes), not with the thread.
  using Scope = LogScope;

  // The connection scope, around everything logged for the connection; the coroutine that
  // opens it must have been spawned with SpawnWithLogScopes.
  static Scope OpenConnectionScope(std::uint64_t connectionId);
  // The request scope, around the dispatch of one request.
  static Scope OpenRequestScope(std::string_view path, std::uint64_t requestId);
};

}  // namespace VantorServer::Http
