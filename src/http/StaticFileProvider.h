// Serves the files of the web-root folder for GET and HEAD: no listing, no default
// documents, and never a file outside the folder, whatever the path says.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "http/HttpMessage.h"

namespace VantorServer::Http {

class StaticFileProvider {
 public:
  // An empty root serves nothing. A given root must exist; it is resolved once, so that a
  // symbolic link in its own path is allowed while links below it must stay inside it.
  explicit StaticFileProvider(const std::filesystem::path& webRoot);

  // The folder to serve: the host key "webroot" (relative to the content root, created when
  // missing) when it is set, else "wwwroot" in the content root when it exists, else none.
  static std::filesystem::path ResolveWebRoot(const std::filesystem::path& contentRoot,
                                              const std::optional<std::string>& webRootKey);

  const std::filesystem::path& Root() const { return root_; }

  // The answer for a GET or HEAD of an existing regular file under the root; none for every
  // other request, which the caller answers 404.
  std::optional<HttpResponse> TryServe(const HttpRequest& request) const;

 private:
  std::filesystem::path root_;  // canonical, or empty
};

}  // namespace VantorServer::Http
