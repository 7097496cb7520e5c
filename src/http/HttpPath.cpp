#include "http/HttpPath.h"

#include <algorithm>

#include "host/TextHelpers.h"

namespace VantorServer::Http {

std::optional<std::string> HttpPath::Decode(std::string_view path) {
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    const int high = HexDigitValue(path[i + 1]);
    const int low = HexDigitValue(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

std::optional<std::string> HttpPath::DecodeSegments(std::string_view path) {
  std::optional<std::string> decoded = Decode(path);
  // Decoding adds a slash only where a segment held an escaped one.
  if (!decoded || std::count(decoded->begin(), decoded->end(), '/') != std::count(path.begin(), path.end(), '/')) {
    return std::nullopt;
  }
  return decoded;
}

std::optional<std::string> HttpPath::SafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // Escapes of the separators or of the dot could only serve to hide a segment from this
  // check, so a path that holds one is refused rather than decoded.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (i + 2 >= path.size()) return std::nullopt;
    const int high = HexDigitValue(path[i + 1]);
    const int low = HexDigitValue(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char c = static_cast<char>(high * 16 + low);
    if (c == '/' || c == '\\' || c == '.') return std::nullopt;
  }
  const std::optional<std::string> decoded = Decode(path);
  if (!decoded) return std::nullopt;

  std::string relative;
  std::string_view rest = std::string_view(*decoded).substr(1);
  if (rest.empty()) return relative;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    for (const char c : segment) {
      if (c == '\\' || c == '\0') return std::nullopt;
    }
    if (!relative.empty()) relative += '/';
    relative += segment;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    // "/a.txt/" names a folder "a.txt", never the file of that name; folders are not served.
    if (rest.empty()) return std::nullopt;
  }
  return relative;
}

}  // namespace VantorServer::Http
