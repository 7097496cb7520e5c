/*
 * Finds a file's MIME type by cutting the last extension from the name, lowering its case and
 * looking it up in a table fixed at compile time. The lookup is a binary search, so it depends on
 * the table's order, which the build itself checks. Nothing here changes at run time, so calls
 * share no mutable state.
 */
#include "http/ContentTypes.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "host/TextHelpers.h"


namespace VantorServer::Http {

namespace {

// Sorted by extension for the binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 46> kTypes{{
    {".avif", "image/avif"},
    {".bin", "application/octet-stream"},
    {".bmp", "image/bmp"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".gif", "image/gif"},
    {".gz", "application/x-gzip"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".map", "application/json"},
    {".md", "text/markdown"},
    {".mjs", "text/javascript"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xhtml", "application/xhtml+xml"},
    {".xml", "text/xml"},
    {".xsl", "text/xml"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
}};

// Pairs compare by extension first, so a misplaced entry stops the build instead of being missed
// by the search. An array size larger than the list fails too: the empty pairs left at the end
// would sort first.
static_assert(std::is_sorted(kTypes.begin(), kTypes.end()));

}  // namespace

std::string_view ContentTypes::ForFile(std::string_view fileName) {
  // Only the last path segment counts: in "v1.2/readme" the dot belongs to the directory, so the
  // name has no extension.
  const std::size_t slash = fileName.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return kUnknownType;
  // The dot stays, as in the table's keys: "app.min.JS" gives ".js".
  const std::string extension = ToLowerAscii(name.substr(dot));
  const auto found = std::lower_bound(kTypes.begin(), kTypes.end(), std::string_view(extension),
                                      [](const auto& entry, std::string_view key) { return entry.first < key; });
  // lower_bound gives the first entry not below the key: ".jpe" lands on ".jpeg", so equality must
  // be checked.
  if (found == kTypes.end() || found->first != extension) return kUnknownType;
  return found->second;
}

}  // namespace VantorServer::Http
