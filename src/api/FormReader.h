// Reads the two form formats of a request body: URL-encoded ("+" and percent-escapes) and
// multipart (the named parts that are not files), within fixed limits, so that no body can
// make the reader hold more than it allows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/Exception.h"

namespace VantorServer::Api {

// The form is malformed or goes beyond the reader's limits.
class FormReadException : public Exception {
 public:
  using Exception::Exception;
};

// The fields of a form in the order received; names compared without regard to ASCII case.
class FormCollection {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  std::vector<std::string_view> GetAll(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

struct FormLimits {
  std::size_t maxFields = 1024;                 // URL-encoded pairs, or multipart parts
  std::size_t maxNameLength = 2048;             // bytes, as sent
  std::size_t maxValueLength = 4 * 1024 * 1024;  // bytes, as sent
  std::size_t maxBoundaryLength = 128;
  std::size_t maxPartHeaders = 16;
  std::size_t maxPartHeadersLength = 16 * 1024;
};

class FormReader {
 public:
  static constexpr std::string_view kUrlEncoded = "application/x-www-form-urlencoded";
  static constexpr std::string_view kMultipart = "multipart/form-data";

  // The media type of a Content-Type value (before any ";"), trimmed, in lower case.
  static std::string MediaType(std::string_view contentType);
  // Whether the media type is one of the two form types; parameters do not matter.
  static bool IsFormContentType(std::string_view contentType);
  // A parameter of a Content-Type value (name without regard to case), unquoted; none when
  // it is absent.
  static std::optional<std::string> Parameter(std::string_view contentType, std::string_view name);

  // The form of a body of a form Content-Type. Throws FormReadException.
  static FormCollection Read(std::string_view contentType, std::string_view body, const FormLimits& limits = {});
  static FormCollection ReadUrlEncoded(std::string_view body, const FormLimits& limits = {});
  static FormCollection ReadMultipart(std::string_view body, std::string_view boundary, const FormLimits& limits = {});

  // Percent-escapes and "+" decoded; an escape that is not two hexadecimal digits stays as
  // it is; bytes that are not UTF-8 become U+FFFD.
  static std::string UrlDecode(std::string_view text);
};

}  // namespace VantorServer::Api
