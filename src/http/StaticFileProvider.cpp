#include "http/StaticFileProvider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include "http/ContentTypes.h"
#include "http/HttpPath.h"

namespace VantorServer::Http {

namespace fs = std::filesystem;

namespace {

// Whether `path` (canonical) is `root` (canonical) or lies below it.
bool IsInside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The file opened for sending, or none when the name is not a regular file now.
std::shared_ptr<const FileBody> OpenRegularFile(const fs::path& path) {
  // O_NOFOLLOW: the name was resolved a moment ago; a link put in its place since is not
  // followed out of the root. O_NONBLOCK: opening a named pipe would otherwise wait for a
  // writer, holding a worker for as long as none comes. What was opened is checked, not the
  // name, so that something swapped in after the check is never read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<const FileBody>(fd, static_cast<std::uint64_t>(info.st_size));
}

}  // namespace

StaticFileProvider::StaticFileProvider(const fs::path& webRoot) {
  if (!webRoot.empty()) root_ = fs::canonical(webRoot);
}

fs::path StaticFileProvider::ResolveWebRoot(const fs::path& contentRoot, const std::optional<std::string>& webRootKey) {
  if (webRootKey && !webRootKey->empty()) {
    const fs::path root = (contentRoot / *webRootKey).lexically_normal();
    fs::create_directories(root);
    return root;
  }
  const fs::path wwwroot = contentRoot / "wwwroot";
  std::error_code error;
  if (fs::is_directory(wwwroot, error)) return wwwroot;
  return {};
}

std::optional<HttpResponse> StaticFileProvider::TryServe(const HttpRequest& request) const {
  if (root_.empty() || (request.method != "GET" && request.method != "HEAD")) return std::nullopt;
  const std::optional<std::string> relative = HttpPath::SafeRelativePath(request.path);
  if (!relative || relative->empty()) return std::nullopt;

  std::error_code error;
  const fs::path resolved = fs::canonical(root_ / *relative, error);
  if (error || !IsInside(resolved, root_) || resolved == root_) return std::nullopt;

  std::shared_ptr<const FileBody> file = OpenRegularFile(resolved);
  if (!file) return std::nullopt;
  HttpResponse response;
  response.headers.Add("Content-Type", std::string(ContentTypes::ForFile(*relative)));
  response.file = std::move(file);
  return response;
}

}  // namespace VantorServer::Http
