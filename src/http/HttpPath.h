// Request paths as the server reads them: percent-decoding for route matching and the
// checks that keep a static-file path inside the web root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace VantorServer::Http {

class HttpPath {
 public:
  // The path with every "%XX" decoded; none when an escape is malformed. "%2F" decodes to
  // "/" like any other escape, so callers that care about segments use SafeRelativePath.
  static std::optional<std::string> Decode(std::string_view path);

  // The path as routes compare it: each segment between the slashes decoded on its own. None
  // when an escape is malformed or a segment holds an encoded slash ("/auth%2Fprivacy" is one
  // segment, which no route of two segments may match).
  static std::optional<std::string> DecodeSegments(std::string_view path);

  // The path as a file name relative to the web root ("a/b.txt" for "/a/b.txt"), or none
  // when it could point anywhere else: a dot segment, an encoded slash, backslash or dot, a
  // backslash, a NUL, an empty segment (a trailing slash too), or a path that does not start
  // with "/". An empty result stands for the root itself.
  static std::optional<std::string> SafeRelativePath(std::string_view path);
};

}  // namespace VantorServer::Http
