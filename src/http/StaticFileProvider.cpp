#include "http/StaticFileProvider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::optional<std::string> ReadRegularFile(const fs::path& path) {
  // O_NOFOLLOW: the name was resolved a moment ago; a link put in its place since is not
  // followed out of the root.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> content;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    content = std::move(bytes);
  }
  ::close(fd);
  return content;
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

  std::optional<std::string> content = ReadRegularFile(resolved);
  if (!content) return std::nullopt;
  HttpResponse response;
  response.headers.Add("Content-Type", std::string(ContentTypes::ForFile(*relative)));
  response.body = std::move(*content);
  return response;
}

}  // namespace VantorServer::Http
