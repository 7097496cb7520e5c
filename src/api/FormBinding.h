// Binds the form fields of "/login" and "/register": the 415 of a non-form Content-Type,
// reading the form once, the values of each field (several joined by ","), and the Debug
// events of a refused request. Also the one query parameter that a route reads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/LogOrThrowExceptionHelper.h"
#include "http/HttpMessage.h"

namespace VantorServer::Api {

struct FormBindingResult {
  // A status to answer with an empty body before anything else runs.
  std::optional<int> refusal;
  // The values in field order; a missing field has none.
  std::vector<std::optional<std::string>> values;
  bool AnyMissing() const;
};

class FormBinding {
 public:
  static constexpr std::string_view kParameterType = "string";
  static constexpr std::string_view kSource = "form";

  // Whether route matching refuses the request with 415: a Content-Type that is present,
  // not empty and not a form type. Nothing is logged for it.
  static bool IsRefusedAsNonForm(const Http::HttpRequest& request);

  // Binds `fields` (the first names the form in event 8). Missing fields are logged, in
  // order, and have no value. Throws BadHttpRequestException in "Development" in place of
  // events 4, 7 and 8, and InvalidOperationException when the request declares no body and
  // has no Content-Type (nothing says it is a form).
  static FormBindingResult Bind(const Http::HttpRequest& request, std::span<const std::string_view> fields,
                                const LogOrThrowExceptionHelper& log);
  // Bind, after reading the body when binding reads it (a form Content-Type and a declared
  // body). A body that the server's body reader refuses or cannot read is logged as event 1
  // and refused with the reader's status (413 for one beyond the limit). `fields` must outlive
  // the operation.
  static boost::asio::awaitable<FormBindingResult> ReadAndBind(Http::HttpRequest& request,
                                                               std::span<const std::string_view> fields,
                                                               const LogOrThrowExceptionHelper& log);

  // A Content-Length above 0, a chunked transfer coding, a body at all, or one that the
  // protocol layer says follows the head (an HTTP/2 head that did not end its stream).
  static bool DeclaresBody(const Http::HttpRequest& request);

  // One value: that value, also when empty; several: the non-empty ones joined by ",";
  // none: none.
  static std::optional<std::string> JoinValues(const std::vector<std::string_view>& values);

  // The query parameter `name` (without regard to case), percent-decoded with "+" as a blank,
  // several values joined as JoinValues does; none when absent.
  static std::optional<std::string> QueryValue(std::string_view query, std::string_view name);
};

}  // namespace VantorServer::Api
