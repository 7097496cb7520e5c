/*
 * Parses a complete form body, held in memory, into decoded name and value pairs. Read picks the
 * format by media type and passes the body on: URL-encoded text is cut at "&" and "=", multipart
 * text at its boundary lines. A field is checked against the limits before it is decoded and
 * stored, and a breach or malformed multipart text throws FormReadException, so a caller gets the
 * whole form or none of it. One parameter scanner serves both Content-Type and
 * Content-Disposition.
 */
#include "api/FormReader.h"

#include <algorithm>

#include "api/RequestBodyText.h"
#include "host/TextHelpers.h"

namespace VantorServer::Api {

namespace {

// The parameters of a header value after its first ";": name=token or name="quoted", the
// quoted form with backslash escapes. Calls `take(name, value)` for each; false when the
// text is not well formed.
template <class Take>
bool ForEachParameter(std::string_view text, Take&& take) {
  const std::size_t semicolon = text.find(';');
  if (semicolon == std::string_view::npos) return true;
  text.remove_prefix(semicolon + 1);
  while (true) {
    text = TrimSpacesAndTabs(text);
    if (text.empty()) return true;
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view name = TrimSpacesAndTabs(text.substr(0, equals));
    text.remove_prefix(equals + 1);
    text = TrimSpacesAndTabs(text);
    std::string value;
    if (!text.empty() && text.front() == '"') {
      std::size_t at = 1;
      bool closed = false;
      for (; at < text.size(); ++at) {
        // A backslash takes the next character literally, so "a\"b" gives a"b and an escaped quote
        // does not close the value. A ";" inside the quotes is plain content to this scan.
        if (text[at] == '\\' && at + 1 < text.size()) {
          value.push_back(text[++at]);
        } else if (text[at] == '"') {
          closed = true;
          break;
        } else {
          value.push_back(text[at]);
        }
      }
      if (!closed) return false;
      text.remove_prefix(at + 1);
      text = TrimSpacesAndTabs(text);
      // Only blanks may stand between the closing quote and the next ";" or the end: name="a"b is
      // malformed.
      if (!text.empty() && text.front() != ';') return false;
    } else {
      const std::size_t end = std::min(text.find(';'), text.size());
      value = std::string(TrimSpacesAndTabs(text.substr(0, end)));
      text.remove_prefix(end);
    }
    if (name.empty()) return false;
    // Parameters ahead of a malformed one have been handed over by then, so callers must drop what
    // they collected when the result is false.
    take(name, std::move(value));
    // Both branches leave the text either empty or starting at its ";".
    if (!text.empty()) text.remove_prefix(1);  // the ";"
  }
}

}  // namespace

std::vector<std::string_view> FormCollection::GetAll(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [fieldName, value] : fields_) {
    // The views point into the stored fields, so they end with the collection or at the next Add.
    if (EqualsIgnoreAsciiCase(fieldName, name)) values.emplace_back(value);
  }
  return values;
}

std::string FormReader::MediaType(std::string_view contentType) {
  // Without a ";" find gives npos and substr takes the whole text. "Multipart/Form-Data ;
  // boundary=x" becomes "multipart/form-data".
  return ToLowerAscii(TrimSpacesAndTabs(contentType.substr(0, contentType.find(';'))));
}

bool FormReader::IsFormContentType(std::string_view contentType) {
  const std::string type = MediaType(contentType);
  return type == kUrlEncoded || type == kMultipart;
}

std::optional<std::string> FormReader::Parameter(std::string_view contentType, std::string_view name) {
  std::optional<std::string> found;
  const bool wellFormed = ForEachParameter(contentType, [&](std::string_view parameter, std::string value) {
    // The first of several equal names wins.
    if (!found && EqualsIgnoreAsciiCase(parameter, name)) found = std::move(value);
  });
  // One malformed parameter discards a value already found; Read then reports the boundary as
  // missing.
  if (!wellFormed) return std::nullopt;
  return found;
}

std::string FormReader::UrlDecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && at + 2 < text.size() && HexDigitValue(text[at + 1]) >= 0 &&
               HexDigitValue(text[at + 2]) >= 0) {
      // Two digits make one byte: "%41" gives 4 * 16 + 1 = 65, the letter "A".
      bytes.push_back(static_cast<char>(HexDigitValue(text[at + 1]) * 16 + HexDigitValue(text[at + 2])));
      at += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Converted only once the bytes are together, since one character may span several escapes, as
  // "%C3%A9" does.
  return RequestBodyText::FromUtf8(bytes);
}

FormCollection FormReader::Read(std::string_view contentType, std::string_view body, const FormLimits& limits) {
  const std::string type = MediaType(contentType);
  if (type == kUrlEncoded) return ReadUrlEncoded(body, limits);
  if (type == kMultipart) {
    const auto boundary = Parameter(contentType, "boundary");
    if (!boundary || boundary->empty()) throw FormReadException("Missing content-type boundary.");
    if (boundary->size() > limits.maxBoundaryLength) {
      throw FormReadException("Multipart boundary length limit " + std::to_string(limits.maxBoundaryLength) +
                              " exceeded.");
    }
    return ReadMultipart(body, *boundary, limits);
  }
  throw FormReadException("Incorrect Content-Type: " + std::string(contentType));
}

FormCollection FormReader::ReadUrlEncoded(std::string_view body, const FormLimits& limits) {
  FormCollection form;
  std::size_t count = 0;
  while (!body.empty()) {
    const std::size_t end = std::min(body.find('&'), body.size());
    const std::string_view pair = body.substr(0, end);
    body.remove_prefix(std::min(end + 1, body.size()));
    // "a=1&&b=2" gives two fields; empty pairs do not count towards the limit.
    if (pair.empty()) continue;
    const std::size_t equals = std::min(pair.find('='), pair.size());
    const std::string_view name = pair.substr(0, equals);
    // Only the first "=" divides: "a=b=c" has the value "b=c", and "a" alone an empty one.
    const std::string_view value = equals < pair.size() ? pair.substr(equals + 1) : std::string_view();
    // The length is that of the escaped text, so "%41" counts as three bytes.
    if (name.size() > limits.maxNameLength) {
      throw FormReadException("Form key length limit " + std::to_string(limits.maxNameLength) + " exceeded.");
    }
    if (value.size() > limits.maxValueLength) {
      throw FormReadException("Form value length limit " + std::to_string(limits.maxValueLength) + " exceeded.");
    }
    if (++count > limits.maxFields) {
      throw FormReadException("Form value count limit " + std::to_string(limits.maxFields) + " exceeded.");
    }
    form.Add(UrlDecode(name), UrlDecode(value));
  }
  return form;
}

FormCollection FormReader::ReadMultipart(std::string_view body, std::string_view boundary, const FormLimits& limits) {
  const std::string delimiter = "--" + std::string(boundary);
  // The line break ahead of a delimiter belongs to the delimiter and not to the content before it:
  // with the boundary "b", "x\r\n--b" holds the content "x".
  const std::string nextDelimiter = "\r\n" + delimiter;

  // The first delimiter may follow a preamble; it starts the body or a line.
  std::size_t at;
  if (body.substr(0, delimiter.size()) == delimiter) {
    at = delimiter.size();
  } else {
    const std::size_t found = body.find(nextDelimiter);
    if (found == std::string_view::npos) throw FormReadException("Unexpected end of multipart body: no boundary.");
    at = found + nextDelimiter.size();
  }

  FormCollection form;
  std::size_t parts = 0;
  // At the top of each round `at` stands just behind a delimiter.
  while (true) {
    // After a delimiter: "--" ends the body; else optional blanks and a line break.
    if (body.substr(at, 2) == "--") return form;
    while (at < body.size() && (body[at] == ' ' || body[at] == '\t')) ++at;
    // This also refuses a longer text that merely begins like the delimiter.
    if (body.substr(at, 2) != "\r\n") throw FormReadException("Multipart boundary is not followed by a line break.");
    at += 2;

    // File parts count too, although they are not stored.
    if (++parts > limits.maxFields) {
      throw FormReadException("Form value count limit " + std::to_string(limits.maxFields) + " exceeded.");
    }

    // The part's headers, up to an empty line.
    std::optional<std::string> disposition;
    std::size_t headerCount = 0;
    const std::size_t headersStart = at;
    while (true) {
      const std::size_t lineEnd = body.find("\r\n", at);
      if (lineEnd == std::string_view::npos) throw FormReadException("Unexpected end of multipart part headers.");
      // Measured from the part's first header line, so the limit covers the lines together and not
      // each alone.
      if (lineEnd - headersStart > limits.maxPartHeadersLength) {
        throw FormReadException("Multipart headers length limit " + std::to_string(limits.maxPartHeadersLength) +
                                " exceeded.");
      }
      const std::string_view line = body.substr(at, lineEnd - at);
      at = lineEnd + 2;
      // `at` is already past the empty line and so at the content's first byte.
      if (line.empty()) break;
      if (++headerCount > limits.maxPartHeaders) {
        throw FormReadException("Multipart headers count limit " + std::to_string(limits.maxPartHeaders) +
                                " exceeded.");
      }
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) throw FormReadException("Invalid multipart header line.");
      if (EqualsIgnoreAsciiCase(TrimSpacesAndTabs(line.substr(0, colon)), "Content-Disposition")) {
        disposition = std::string(TrimSpacesAndTabs(line.substr(colon + 1)));
      }
    }

    // The part's content, up to the next delimiter.
    const std::size_t contentEnd = body.find(nextDelimiter, at);
    if (contentEnd == std::string_view::npos) throw FormReadException("Unexpected end of multipart body.");
    const std::string_view content = body.substr(at, contentEnd - at);
    at = contentEnd + nextDelimiter.size();

    // One part of another kind, or without the header, refuses the whole form.
    if (!disposition || MediaType(*disposition) != "form-data") {
      throw FormReadException("Form section has invalid Content-Disposition value: " + disposition.value_or(""));
    }
    std::optional<std::string> name;
    bool isFile = false;
    const bool wellFormed = ForEachParameter(*disposition, [&](std::string_view parameter, std::string value) {
      // Here the last of several names wins, unlike in Parameter.
      if (EqualsIgnoreAsciiCase(parameter, "name")) name = std::move(value);
      // A part with a file name is a file, not a field; an empty name names no file.
      else if (EqualsIgnoreAsciiCase(parameter, "filename") || EqualsIgnoreAsciiCase(parameter, "filename*")) {
        // Once set it stays: a later empty file name does not turn the part back into a field.
        isFile = isFile || !value.empty();
      }
    });
    if (!wellFormed) throw FormReadException("Form section has invalid Content-Disposition value.");
    // Leaving here also skips the length checks below, so a file may be longer than
    // maxValueLength.
    if (isFile) continue;  // files are no fields
    // A part without a name is kept under the empty name.
    const std::string fieldName = name.value_or("");
    if (fieldName.size() > limits.maxNameLength) {
      throw FormReadException("Form key length limit " + std::to_string(limits.maxNameLength) + " exceeded.");
    }
    if (content.size() > limits.maxValueLength) {
      throw FormReadException("Multipart body length limit " + std::to_string(limits.maxValueLength) + " exceeded.");
    }
    // No percent-decoding takes place for multipart fields: "a+b" stays "a+b".
    form.Add(RequestBodyText::FromUtf8(fieldName), RequestBodyText::FromUtf8(content));
  }
}

}  // namespace VantorServer::Api
