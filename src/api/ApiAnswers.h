// The answers of the API's routes: the empty refusals, and the JSON bodies with or without
// the "application/json" Content-Type.
#pragma once

#include <string>

#include "api/JsonModelWriter.h"
#include "http/HttpMessage.h"

namespace VantorServer::Api {

class ApiAnswers {
 public:
  static constexpr std::string_view kJsonContentType = "application/json";

  // The status with an empty body and no Content-Type.
  static Http::HttpResponse Empty(int status) {
    Http::HttpResponse response;
    response.status = status;
    return response;
  }

  // Status 200 with the text as body; Content-Length comes from the protocol layer.
  static Http::HttpResponse Text(std::string body, bool jsonContentType) {
    Http::HttpResponse response;
    if (jsonContentType) response.headers.Add("Content-Type", std::string(kJsonContentType));
    response.body = std::move(body);
    return response;
  }

  template <JsonModelType Model>
  static Http::HttpResponse Json(const Model& model, bool jsonContentType = false) {
    return Text(JsonModelWriter::Write(model), jsonContentType);
  }
};

}  // namespace VantorServer::Api
