// The form reader and the form binding's Content-Type handling: the input's first line is
// the Content-Type, the rest the body. Any input gives fields or a FormReadException; the
// fields are valid UTF-8 and within the reader's limits; the binding answers with a refusal,
// values, or (no body and no form type) an InvalidOperationException.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "api/FormBinding.h"
#include "api/FormReader.h"
#include "host/StandardExceptions.h"
#include "host/Utf8Text.h"

using namespace VantorServer;

namespace {

void CheckForm(const Api::FormCollection& form, const Api::FormLimits& limits) {
  Fuzz::Check(form.Fields().size() <= limits.maxFields, "no more fields than the limit");
  for (const auto& [name, value] : form.Fields()) {
    Fuzz::Check(Utf8Text::IsValid(name) && Utf8Text::IsValid(value), "names and values are valid UTF-8");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t lineEnd = std::min(input.find('\n'), input.size());
  const std::string_view contentType = input.substr(0, lineEnd);
  const std::string_view body = input.substr(std::min(lineEnd + 1, input.size()));

  // Small limits, so that the fuzzer reaches them with short inputs.
  Api::FormLimits limits;
  limits.maxFields = 8;
  limits.maxNameLength = 64;
  limits.maxValueLength = 256;
  limits.maxBoundaryLength = 70;
  limits.maxPartHeaders = 4;
  limits.maxPartHeadersLength = 256;

  const std::string mediaType = Api::FormReader::MediaType(contentType);
  Fuzz::Check(mediaType.size() <= contentType.size(), "the media type is part of the Content-Type");
  (void)Api::FormReader::Parameter(contentType, "boundary");
  try {
    CheckForm(Api::FormReader::Read(contentType, body, limits), limits);
  } catch (const Api::FormReadException&) {
  }
  try {
    CheckForm(Api::FormReader::ReadUrlEncoded(body, limits), limits);
  } catch (const Api::FormReadException&) {
  }
  Fuzz::Check(Utf8Text::IsValid(Api::FormReader::UrlDecode(body)), "URL-decoded text is valid UTF-8");
  const auto query = Api::FormBinding::QueryValue(body, contentType);
  if (query) Fuzz::Check(Utf8Text::IsValid(*query), "a query value is valid UTF-8");

  // The binding as the routes call it, with the default limits.
  Http::HttpRequest request;
  request.method = "POST";
  if (!contentType.empty() || (size % 2) == 0) request.headers.Add("Content-Type", std::string(contentType));
  request.body.assign(body);
  static constexpr std::array<std::string_view, 2> kFields{"id", "pw"};
  const Api::LogOrThrowExceptionHelper log(nullptr, false);
  Fuzz::Check(Api::FormBinding::IsRefusedAsNonForm(request) ==
                  (!contentType.empty() && !Api::FormReader::IsFormContentType(contentType)),
              "non-form Content-Types are refused before binding");
  try {
    const Api::FormBindingResult result = Api::FormBinding::Bind(request, kFields, log);
    if (!result.refusal) Fuzz::Check(result.values.size() == kFields.size(), "one value slot per field");
  } catch (const InvalidOperationException&) {
    Fuzz::Check(body.empty(), "only a request without a body has no form at all");
  }
  return 0;
}
