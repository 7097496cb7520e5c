// Reads a JSON route's request body as its model: the body decoded as text (any
// Content-Type), then read by the model's member table.
#pragma once

#include <optional>
#include <string>

#include "api/JsonModelReader.h"
#include "api/RequestBodyText.h"
#include "http/HttpMessage.h"

namespace VantorServer::Api {

class RequestBodyReader {
 public:
  // None when the body is the literal null; throws JsonReadException when it does not read.
  template <JsonModelType Model>
  static std::optional<Model> Read(const Http::HttpRequest& request) {
    std::string decoded;
    return JsonModelReader::Read<Model>(RequestBodyText::Decode(request.body, decoded));
  }
};

}  // namespace VantorServer::Api
