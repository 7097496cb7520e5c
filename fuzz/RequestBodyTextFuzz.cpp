// Request body decoding: any bytes give valid UTF-8; the copying and the in-place forms
// agree; valid UTF-8 without a byte-order mark comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "api/RequestBodyText.h"
#include "host/Utf8Text.h"

using namespace VantorServer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = Api::RequestBodyText::Decode(bytes);
  Fuzz::Check(Utf8Text::IsValid(text), "decoded text is valid UTF-8");

  // The storage string is declared before the view and outlives the comparison, since the second
  // form may return a view into it.
  std::string storage;
  const std::string_view inPlace = Api::RequestBodyText::Decode(bytes, storage);
  Fuzz::Check(inPlace == text, "both forms of Decode agree");

  // The last mark starts with NUL bytes, so its length is given explicitly. As a plain literal it
  // would become an empty view, which every text starts with, and the unchanged check below would
  // never run.
  const bool marked = bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF") ||
                      bytes.starts_with(std::string_view("\0\0\xFE\xFF", 4));
  if (!marked && Utf8Text::IsValid(bytes)) Fuzz::Check(text == bytes, "valid UTF-8 comes back unchanged");

  // This repair gets the raw input, marked or not, so both properties must hold for any bytes.
  const std::string repaired = Api::RequestBodyText::FromUtf8(bytes);
  Fuzz::Check(Utf8Text::IsValid(repaired), "repaired UTF-8 is valid");
  Fuzz::Check(Api::RequestBodyText::FromUtf8(repaired) == repaired, "repairing twice changes nothing");
  return 0;
}
