/*
 * Decides whether a request carries a readable form and turns it into one optional text per wanted
 * field. ReadAndBind brings the body into memory where that is needed and then hands over to Bind,
 * which checks the declared body against the Content-Type, parses it through FormReader and joins
 * repeated fields. A refusal comes back as a status with no values. QueryValue applies the same
 * decoding and joining to a query string.
 */
#include "api/FormBinding.h"

#include <algorithm>
#include <charconv>

#include "api/FormReader.h"
#include "host/StandardExceptions.h"
#include "host/TextHelpers.h"
#include "http/RequestBodyException.h"

namespace VantorServer::Api {

namespace {

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (EqualsIgnoreAsciiCase(text.substr(at, part.size()), part)) return true;
  }
  return false;
}

}  // namespace

bool FormBindingResult::AnyMissing() const {
  // An empty text counts as present. A refused result holds no values and so gives false here,
  // which is why `refusal` has to be checked first.
  return std::any_of(values.begin(), values.end(), [](const auto& value) { return !value.has_value(); });
}

bool FormBinding::IsRefusedAsNonForm(const Http::HttpRequest& request) {
  const auto contentType = request.headers.Get("Content-Type");
  // An absent or empty Content-Type passes here and is left to Bind, which answers 415 if a body
  // is declared and throws if not.
  return contentType && !contentType->empty() && !FormReader::IsFormContentType(*contentType);
}

bool FormBinding::DeclaresBody(const Http::HttpRequest& request) {
  if (!request.body.empty() || request.bodySource != nullptr) return true;
  if (const auto length = request.headers.Get("Content-Length")) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
    // A length of 0, or one that does not parse or overflows, settles nothing; the transfer
    // codings are still looked at.
    if (error == std::errc() && value > 0) return true;
  }
  for (const auto coding : request.headers.GetAll("Transfer-Encoding")) {
    // The coding may stand in a list, as in "gzip, Chunked".
    if (ContainsIgnoreCase(coding, "chunked")) return true;
  }
  return false;
}

FormBindingResult FormBinding::Bind(const Http::HttpRequest& request, std::span<const std::string_view> fields,
                                    const LogOrThrowExceptionHelper& log) {
  FormBindingResult result;
  const auto contentTypeHeader = request.headers.Get("Content-Type");
  const std::string_view contentType = contentTypeHeader.value_or(std::string_view());
  const bool isForm = !contentType.empty() && FormReader::IsFormContentType(contentType);

  std::optional<FormCollection> form;
  if (DeclaresBody(request)) {
    if (!isForm) {
      log.UnexpectedNonFormContentType(contentTypeHeader ? contentType : std::string_view("(none)"));
      result.refusal = 415;
      return result;
    }
    try {
      form = FormReader::Read(contentType, request.body);
    } catch (const FormReadException& failure) {
      // `fields` must not be empty, as its first entry is read here.
      log.InvalidFormRequestBody(kParameterType, fields.front(), failure);
      result.refusal = 400;
      return result;
    }
  } else if (isForm) {
    form.emplace();  // a form without a body has no fields
  } else {
    throw InvalidOperationException("Incorrect Content-Type: " + std::string(contentType));
  }

  for (const std::string_view field : fields) {
    auto value = JoinValues(form->GetAll(field));
    // A missing field does not end the loop unless the log call throws; its empty entry keeps
    // `values` at the same index as `fields`.
    if (!value) log.RequiredParameterNotProvided(kParameterType, field, kSource);
    result.values.push_back(std::move(value));
  }
  return result;
}

boost::asio::awaitable<FormBindingResult> FormBinding::ReadAndBind(Http::HttpRequest& request,
                                                                   std::span<const std::string_view> fields,
                                                                   const LogOrThrowExceptionHelper& log) {
  const auto contentType = request.headers.Get("Content-Type");
  const bool isForm = contentType && !contentType->empty() && FormReader::IsFormContentType(*contentType);
  // A body of another type is not read at all, since Bind refuses it by its Content-Type alone.
  if (isForm && DeclaresBody(request)) {
    std::optional<int> refusal;
    try {
      if (!Http::TryReadBody(request)) co_await Http::ReadBody(request);
    } catch (const Http::RequestBodyException& failure) {
      log.RequestBodyIOException(failure);
      refusal = failure.Status();
    }
    if (refusal) {
      FormBindingResult result;
      result.refusal = refusal;
      co_return result;
    }
  }
  co_return Bind(request, fields, log);
}

std::optional<std::string> FormBinding::JoinValues(const std::vector<std::string_view>& values) {
  if (values.empty()) return std::nullopt;
  if (values.size() == 1) return std::string(values.front());
  std::string joined;
  // "a", "" and "b" give "a,b"; several values that are all empty give an empty text, not a
  // missing one.
  for (const std::string_view value : values) {
    if (value.empty()) continue;
    if (!joined.empty()) joined.push_back(',');
    joined.append(value);
  }
  return joined;
}

std::optional<std::string> FormBinding::QueryValue(std::string_view query, std::string_view name) {
  // The decoded texts are kept here because JoinValues takes views of them. For the name "id",
  // "id=1&ID=2" gives "1,2", and a bare "id" counts as an empty value.
  std::vector<std::string> decoded;
  while (!query.empty()) {
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    query.remove_prefix(std::min(end + 1, query.size()));
    const std::size_t equals = std::min(pair.find('='), pair.size());
    if (!EqualsIgnoreAsciiCase(FormReader::UrlDecode(pair.substr(0, equals)), name)) continue;
    decoded.push_back(FormReader::UrlDecode(equals < pair.size() ? pair.substr(equals + 1) : std::string_view()));
  }
  return JoinValues(std::vector<std::string_view>(decoded.begin(), decoded.end()));
}

}  // namespace VantorServer::Api
