// The Content-Type of a static file, by its extension: the common types of the web, and
// "application/json" for every extension the table does not know.
#pragma once

#include <string_view>

namespace VantorServer::Http {

class ContentTypes {
 public:
  static constexpr std::string_view kUnknownType = "application/json";

  // `fileName` may be a path; the extension is compared without regard to letter case.
  static std::string_view ForFile(std::string_view fileName);
};

}  // namespace VantorServer::Http
