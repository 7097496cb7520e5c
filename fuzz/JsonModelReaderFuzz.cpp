// The request-model JSON reader: any text is a model, no model, or a JsonReadException.
// What it accepts holds only valid UTF-8, and our writer's text of it reads back equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "FuzzCheck.h"
#include "api/ApiModels.h"
#include "api/JsonModelReader.h"
#include "api/JsonModelWriter.h"
#include "host/Utf8Text.h"

using namespace VantorServer;

namespace {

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
void ReadAs(std::string_view text) {
  std::optional<Model> model;
  try {
    model = Api::JsonModelReader::Read<Model>(text);
  } catch (const Api::JsonReadException&) {
    return;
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
  // The models cover every member kind: integers, texts, booleans.
  ReadAs<Api::Check>(text);
  ReadAs<Api::UserDevice>(text);
  ReadAs<Api::Push>(text);
  ReadAs<Api::AgreeTerms>(text);
  return 0;
}
