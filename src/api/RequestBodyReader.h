// Reads a JSON route's request body as its model: the body decoded as text (any
// Content-Type), then read by the model's member table.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "api/JsonModelReader.h"
#include "api/RequestBodyText.h"
#include "http/HttpMessage.h"

namespace VantorServer::Api {

class RequestBodyReader {
 public:
  // Reads the whole body first. None when the body is the literal null; throws
  // JsonReadException when it does not read, and the body reader's RequestBodyException (with
  // its own status) when the server refuses the body.
  template <JsonModelType Model>
  static boost::asio::awaitable<std::optional<Model>> Read(Http::HttpRequest& request) {
    if (!Http::TryReadBody(request)) co_await Http::ReadBody(request);
    co_return Parse<Model>(request);
  }

  // The same for a body read whole already.
  template <JsonModelType Model>
  static std::optional<Model> Parse(const Http::HttpRequest& request) {
    std::string decoded;
    return JsonModelReader::Read<Model>(RequestBodyText::Decode(request.body, decoded));
  }
};

}  // namespace VantorServer::Api
