// Request paths and host names as the server reads them: percent-decoding, the static-file
// path check, the allowed-hosts check and the file type by extension. A path that passes the
// check stays inside the web root: no dot segment, no empty segment, no backslash, no NUL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "http/ContentTypes.h"
#include "http/HostFilter.h"
#include "http/HttpPath.h"

using namespace VantorServer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto decoded = Http::HttpPath::Decode(text)) {
    Fuzz::Check(decoded->size() <= text.size(), "decoding never lengthens a path");
  }
  if (const auto relative = Http::HttpPath::SafeRelativePath(text)) {
    Fuzz::Check(!relative->starts_with('/'), "a safe path is relative");
    Fuzz::Check(relative->find('\\') == std::string::npos && relative->find('\0') == std::string::npos,
                "a safe path holds no backslash and no NUL");
    std::string_view rest = *relative;
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string_view segment = rest.substr(0, slash);
      Fuzz::Check(!segment.empty() && segment != "." && segment != "..", "a safe path has no dot or empty segment");
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
  }
  Fuzz::Check(Http::HttpPath::ToLower(text).size() == text.size(), "lower case keeps the length");

  static const Http::HostFilter kFilter("example.com;*.example.org;[::1]");
  (void)kFilter.Allows(text);
  const Http::HostFilter built(text);
  (void)built.Allows("example.com:80");

  Fuzz::Check(!Http::ContentTypes::ForFile(text).empty(), "every file has a type");
  return 0;
}
