// The request-model JSON reader: any text is a model, no model, or a JsonReadException.
// What it accepts holds only valid UTF-8, and our writer's text of it reads back equal.
//
// The reader's grammar is checked against RapidJSON's strict reader (the one the settings file
// uses), read with the flags the model reader once had: numbers as their text, UTF-8 validated.
// Where the library takes a text, ours must take it too and report the same values; where the
// library refuses one, ours must refuse it too, except for the two things the library cannot
// hold and a skipped member may: a number beyond a double and a lone surrogate escape. Those
// are replaced in the library's copy of the text by a number and an escape that keep the
// grammar and the read rules as they were (see Substitute), until the library takes it or
// refuses it for another reason. The model is checked against a reading of the library's
// values written here apart from the reader.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "FuzzCheck.h"
#include "api/ApiModels.h"
#include "api/JsonModelReader.h"
#include "api/JsonModelWriter.h"
#include "host/Utf8Text.h"

using namespace VantorServer;

namespace {

// One value or mark of a JSON text, as both readers report it.
struct Event {
  char kind;  // n null, t true, f false, # number, s string, k name, { } [ ]
  std::string text;
  bool operator==(const Event&) const = default;
};
using Events = std::vector<Event>;

class OurRecorder final : public Api::JsonModelReader::Events {
 public:
  ::Events events;
  bool Null() override { return Add('n'); }
  bool Bool(bool value) override { return Add(value ? 't' : 'f'); }
  bool RawNumber(std::string_view text) override { return Add('#', text); }
  bool String(std::string_view text) override { return Add('s', text); }
  bool Key(std::string_view text) override { return Add('k', text); }
  bool StartObject() override { return Add('{'); }
  bool EndObject() override { return Add('}'); }
  bool StartArray() override { return Add('['); }
  bool EndArray() override { return Add(']'); }

 private:
  bool Add(char kind, std::string_view text = {}) {
    events.push_back({kind, std::string(text)});
    return true;
  }
};

class LibraryRecorder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, LibraryRecorder> {
 public:
  ::Events events;
  bool Null() { return Add('n'); }
  bool Bool(bool value) { return Add(value ? 't' : 'f'); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) { return Add('#', {text, length}); }
  bool String(const char* text, rapidjson::SizeType length, bool) { return Add('s', {text, length}); }
  bool Key(const char* text, rapidjson::SizeType length, bool) { return Add('k', {text, length}); }
  bool StartObject() { return Add('{'); }
  bool EndObject(rapidjson::SizeType) { return Add('}'); }
  bool StartArray() { return Add('['); }
  bool EndArray(rapidjson::SizeType) { return Add(']'); }

 private:
  bool Add(char kind, std::string_view text = {}) {
    events.push_back({kind, std::string(text)});
    return true;
  }
};

struct LibraryResult {
  bool accepted;
  rapidjson::ParseErrorCode code;
  std::size_t offset;
  ::Events events;
};

LibraryResult LibraryParse(std::string_view text) {
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
  LibraryRecorder recorder;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, recorder);
  if (result.IsError()) return {false, result.Code(), result.Offset(), std::move(recorder.events)};
  // The memory stream takes a NUL byte for the end of the text.
  if (stream.Tell() != text.size()) return {false, rapidjson::kParseErrorTermination, stream.Tell(), {}};
  return {true, rapidjson::kParseErrorNone, 0, std::move(recorder.events)};
}

// Replaces what the library refused at `offset` for a reason that our reader does not share:
// a number beyond a double by "0.0e0" (no character that could have gone on the number may
// follow it, and no member reads it), a high surrogate escape without its low one by a lone
// low one (which the library takes and which no read text may hold either). False when the
// text at `offset` is not such a thing.
bool Substitute(std::string& text, rapidjson::ParseErrorCode code, std::size_t offset) {
  const auto digit = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  if (code == rapidjson::kParseErrorNumberTooBig) {
    std::size_t end = offset;
    if (end < text.size() && text[end] == '-') ++end;
    if (!digit(end)) return false;
    while (digit(end)) ++end;
    if (end + 1 < text.size() && text[end] == '.' && digit(end + 1)) {
      ++end;
      while (digit(end)) ++end;
    }
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
      std::size_t at = end + 1;
      if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
      if (digit(at)) {
        while (digit(at)) ++at;
        end = at;
      }
    }
    text.replace(offset, end - offset, "0.0e0");
    return true;
  }
  if (code == rapidjson::kParseErrorStringUnicodeSurrogateInvalid) {
    if (text.compare(offset, 2, "\\u") != 0 || offset + 6 > text.size()) return false;
    text.replace(offset, 6, "\\uDC00");
    return true;
  }
  return false;
}

bool IsInt32Text(std::string_view text, std::int32_t& value) {
  std::string_view digits = text.substr(!text.empty() && text[0] == '-' ? 1 : 0);
  if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == '0')) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  std::int64_t wide = 0;
  std::from_chars(text.data(), text.data() + text.size(), wide);
  if (wide < INT32_MIN || wide > INT32_MAX) return false;
  value = static_cast<std::int32_t>(wide);
  return true;
}

// The reading rules applied to the values of a text the library took: none for a refusal,
// otherwise the reader's outcome (a model or no model).
template <class Model>
std::optional<std::optional<Model>> ReadEvents(const ::Events& events) {
  if (events.size() == 1 && events[0].kind == 'n') return std::optional<Model>();
  if (events.empty() || events[0].kind != '{') return std::nullopt;
  Model model;
  std::size_t at = 1;
  while (at < events.size() && events[at].kind == 'k') {
    const std::string& name = events[at++].text;
    const Event& value = events[at];
    bool matched = false;
    bool good = true;
    std::apply(
        [&](const auto&... member) {
          const auto one = [&](const auto& m) {
            if (m.name != name) return;
            matched = true;
            auto& slot = model.*(m.pointer);
            using T = std::remove_cvref_t<decltype(slot)>;
            if constexpr (std::is_same_v<T, Api::JsonText>) {
              if (value.kind == 'n') {
                slot.reset();
              } else if (value.kind == 's' && Utf8Text::IsValid(value.text)) {
                slot = value.text;
              } else {
                good = false;
              }
            } else if constexpr (std::is_same_v<T, bool>) {
              if (value.kind == 't' || value.kind == 'f') {
                slot = value.kind == 't';
              } else {
                good = false;
              }
            } else {
              std::int32_t number = 0;
              if (value.kind == '#' && IsInt32Text(value.text, number)) {
                slot = number;
              } else {
                good = false;
              }
            }
          };
          (one(member), ...);
        },
        Api::JsonModel<Model>::kMembers);
    if (matched && !good) return std::nullopt;
    // A skipped value, whole; the model object itself is level 1.
    int depth = 1;
    do {
      const char kind = events[at++].kind;
      if (kind == '{' || kind == '[') {
        if (++depth > Api::JsonModelReader::kMaxDepth) return std::nullopt;
      } else if (kind == '}' || kind == ']') {
        --depth;
      }
    } while (depth > 1);
  }
  return std::optional<Model>(std::move(model));
}

template <class Model>
bool Equal(const Model& a, const Model& b) {
  return std::apply([&](const auto&... member) { return ((a.*(member.pointer) == b.*(member.pointer)) && ...); },
                    Api::JsonModel<Model>::kMembers);
}

template <class Model>
bool TextsAreValid(const Model& model) {
  bool valid = true;
  std::apply(
      [&](const auto&... member) {
        const auto one = [&](const auto& value) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, Api::JsonText>) {
            if (value) valid = valid && Utf8Text::IsValid(*value);
          }
        };
        (one(model.*(member.pointer)), ...);
      },
      Api::JsonModel<Model>::kMembers);
  return valid;
}

template <class Model>
void ReadAs(std::string_view text, const std::optional<::Events>& expected) {
  std::optional<Model> model;
  bool read = true;
  try {
    model = Api::JsonModelReader::Read<Model>(text);
  } catch (const Api::JsonReadException&) {
    read = false;
  }
  if (expected) {
    const auto reference = ReadEvents<Model>(*expected);
    Fuzz::Check(read == reference.has_value(), "the reader takes what the reading rules take");
    if (read) {
      Fuzz::Check(model.has_value() == reference->has_value(), "the reader gives a model where the rules do");
      Fuzz::Check(!model || Equal(*model, **reference), "the reader gives the model the rules give");
    }
  } else {
    Fuzz::Check(!read, "a text that is not JSON is refused");
  }
  if (!model) return;
  Fuzz::Check(TextsAreValid(*model), "accepted texts are valid UTF-8");
  const std::string written = Api::JsonModelWriter::Write(*model);
  std::optional<Model> again;
  try {
    again = Api::JsonModelReader::Read<Model>(written);
  } catch (const Api::JsonReadException&) {
    Fuzz::Check(false, "the writer's text of an accepted model reads back");
  }
  Fuzz::Check(again.has_value() && Equal(*model, *again), "the writer's text reads back as the same model");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  OurRecorder ours;
  bool oursTakes = true;
  try {
    Api::JsonModelReader::Parse(text, ours, "Fuzz");
  } catch (const Api::JsonReadException&) {
    oursTakes = false;
  }

  std::string copy(text);
  LibraryResult library = LibraryParse(copy);
  const bool substituted = !library.accepted && Substitute(copy, library.code, library.offset);
  if (!library.accepted && !substituted) {
    Fuzz::Check(!oursTakes, "a text the library refuses as not JSON is refused");
  }
  if (substituted) {
    // What the library read before the thing it could not hold is what ours read there too
    // (ours refuses a text that is not UTF-8 before reading anything, the library only when it
    // reaches the fault).
    Fuzz::Check(!Utf8Text::IsValid(text) || (ours.events.size() >= library.events.size() &&
                                             std::equal(library.events.begin(), library.events.end(),
                                                        ours.events.begin())),
                "the values before a number beyond a double or a lone surrogate are the library's");
    // Each substitution ends one refusal and moves on; the text cannot grow without bound.
    for (int round = 0; !library.accepted && round < 4096; ++round) {
      library = LibraryParse(copy);
      if (!library.accepted && !Substitute(copy, library.code, library.offset)) break;
    }
    Fuzz::Check(library.accepted == oursTakes, "a text that holds numbers beyond a double or lone surrogates "
                                               "is JSON exactly when it is with them replaced");
  }
  if (library.accepted && !substituted) {
    Fuzz::Check(oursTakes, "a text the library takes as JSON is taken");
    Fuzz::Check(ours.events == library.events, "the values of a JSON text are the library's");
  }
  const std::optional<::Events> expected =
      library.accepted ? std::optional<::Events>(std::move(library.events)) : std::nullopt;

  // The models cover every member kind: integers, texts, booleans.
  ReadAs<Api::Check>(text, expected);
  ReadAs<Api::UserDevice>(text, expected);
  ReadAs<Api::Push>(text, expected);
  ReadAs<Api::AgreeTerms>(text, expected);
  return 0;
}
