#include "api/JsonModelReader.h"

#include <limits>

#include "host/Utf8Text.h"

namespace VantorServer::Api {

std::optional<std::int32_t> JsonModelReader::ParseInt32(std::string_view number) {
  // The reader has checked the JSON number grammar already; here only its form and range.
  bool negative = false;
  if (!number.empty() && number.front() == '-') {
    negative = true;
    number.remove_prefix(1);
  }
  if (number.empty() || number.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;  // a fraction or an exponent
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

bool JsonModelReader::IsValidUtf8(std::string_view text) { return Utf8Text::IsValid(text); }

void JsonModelReader::Fail(std::string_view modelName, std::size_t offset, std::string_view reason) {
  throw JsonReadException("The request body could not be read as " + std::string(modelName) + " at offset " +
                          std::to_string(offset) + ": " + std::string(reason));
}

}  // namespace VantorServer::Api
