// Reads a request body (already decoded text) into a request model: exactly one JSON value,
// names matched exactly, unknown members skipped, strict integers and booleans, at most 64
// levels of nesting, and the literal null giving no model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "api/JsonMember.h"
#include "host/Exception.h"
#include "host/logging/LogCategory.h"

namespace VantorServer::Api {

// The body is not a text that reads as the model.
class JsonReadException : public Exception {
 public:
  using Exception::Exception;
};

class JsonModelReader {
 public:
  static constexpr int kMaxDepth = 64;

  // The model, or none when the whole text is the literal null. Throws JsonReadException.
  template <JsonModelType Model>
  static std::optional<Model> Read(std::string_view text);

  // Helpers of the handler below, kept out of the template.
  // The text of a JSON number as a signed 32-bit integer: digits with an optional "-", no
  // fraction, no exponent, within range.
  static std::optional<std::int32_t> ParseInt32(std::string_view number);
  // Strict UTF-8: escapes may have produced lone surrogates, which no text may hold.
  static bool IsValidUtf8(std::string_view text);
  [[noreturn]] static void Fail(std::string_view modelName, std::size_t offset, std::string_view reason);

 private:
  template <class Model>
  class Handler;
};

template <class Model>
class JsonModelReader::Handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler<Model>> {
 public:
  std::optional<Model> model;
  std::string_view failure;  // why the handler stopped the reader; empty when it did not

  bool Null() { return Scalar([](auto&) { return false; }, true); }
  bool Bool(bool value) {
    return Scalar([&](auto& member) {
      if constexpr (std::is_same_v<std::remove_reference_t<decltype(member)>, bool>) {
        member = value;
        return true;
      }
      return false;
    });
  }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    return Scalar([&](auto& member) {
      if constexpr (std::is_same_v<std::remove_reference_t<decltype(member)>, std::int32_t>) {
        const auto value = ParseInt32(std::string_view(text, length));
        if (!value) return false;
        member = *value;
        return true;
      }
      return false;
    });
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (!IsValidUtf8(std::string_view(text, length))) return Stop("a string holds an invalid UTF-16 sequence");
    return Scalar([&](auto& member) {
      if constexpr (std::is_same_v<std::remove_reference_t<decltype(member)>, JsonText>) {
        member.emplace(text, length);
        return true;
      }
      return false;
    });
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    if (!IsValidUtf8(std::string_view(text, length))) return Stop("a name holds an invalid UTF-16 sequence");
    if (depth_ == 1) pending_ = IndexOf(std::string_view(text, length));
    return true;
  }
  bool StartObject() {
    if (depth_ == 0) {
      model.emplace();
      depth_ = 1;
      return true;
    }
    return Open();
  }
  bool StartArray() {
    if (depth_ == 0) return Stop("the value is not an object");
    return Open();
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

  bool Stop(std::string_view reason) {
    failure = reason;
    return false;
  }

  bool Open() {
    if (depth_ >= kMaxDepth) return Stop("the value nests deeper than 64 levels");
    if (depth_ == 1 && pending_ != kUnknown) return Stop("an object or array where the member takes a plain value");
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  // A plain value: at the top only null is taken; inside the model it sets the pending member
  // when `set` accepts its type; deeper it belongs to a skipped member.
  template <class Set>
  bool Scalar(Set&& set, bool isNull = false) {
    if (depth_ == 0) return isNull ? true : Stop("the value is not an object");
    if (depth_ > 1 || pending_ == kUnknown) return true;
    const std::size_t index = pending_;
    pending_ = kUnknown;
    bool accepted = false;
    std::size_t at = 0;
    std::apply(
        [&](const auto&... member) {
          (void)((at++ == index ? (accepted = SetOne(*model.*(member.pointer), set, isNull), true) : false) || ...);
        },
        JsonModel<Model>::kMembers);
    return accepted ? true : Stop("a member's value does not have the member's type");
  }

  template <class T, class Set>
  static bool SetOne(T& member, Set& set, bool isNull) {
    if (isNull) {
      if constexpr (std::is_same_v<T, JsonText>) {
        member.reset();
        return true;
      }
      return false;
    }
    return set(member);
  }

  static std::size_t IndexOf(std::string_view name) {
    std::size_t found = kUnknown;
    std::size_t at = 0;
    std::apply(
        [&](const auto&... member) { (void)((member.name == name ? (found = at, true) : (++at, false)) || ...); },
        JsonModel<Model>::kMembers);
    return found;
  }

  int depth_ = 0;
  std::size_t pending_ = kUnknown;
};

template <JsonModelType Model>
std::optional<Model> JsonModelReader::Read(std::string_view text) {
  // Numbers come as their text, so that a skipped member may hold any number JSON allows.
  constexpr unsigned kFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseValidateEncodingFlag;
  Handler<Model> handler;
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
  const std::string_view name = VantorServer::Detail::CompilerTypeName<Model>();
  if (result.IsError()) {
    Fail(name, result.Offset(),
         handler.failure.empty() ? std::string_view(rapidjson::GetParseError_En(result.Code())) : handler.failure);
  }
  // The memory stream reads a NUL byte as its end: what follows one is still part of the text.
  if (stream.Tell() != text.size()) Fail(name, stream.Tell(), "a NUL character in the text");
  return std::move(handler.model);
}

}  // namespace VantorServer::Api
