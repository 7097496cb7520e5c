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

  // What the parser reports, value by value in text order. Each returns false to stop the
  // parse, with the reason in `failure`.
  class Events {
   public:
    std::string_view failure;

    virtual bool Null() = 0;
    virtual bool Bool(bool value) = 0;
    // The number's text, which follows the JSON grammar but may lie beyond any machine type.
    virtual bool RawNumber(std::string_view text) = 0;
    // Unescaped. A lone surrogate escape is kept as its three-byte form, which is not valid
    // UTF-8: only the values that are read must be valid, a skipped one may hold anything.
    virtual bool String(std::string_view text) = 0;
    virtual bool Key(std::string_view text) = 0;
    virtual bool StartObject() = 0;
    virtual bool EndObject() = 0;
    virtual bool StartArray() = 0;
    virtual bool EndArray() = 0;

   protected:
    ~Events() = default;
    bool Stop(std::string_view reason) {
      failure = reason;
      return false;
    }
  };

  // Checks the text against the JSON grammar (one value, white space around it) and reports
  // its values; throws JsonReadException naming the model at the first fault or refusal.
  // Our own parser rather than the JSON library's: the library refuses numbers beyond a
  // double and lone surrogate escapes wherever they stand, and a skipped member may hold them.
  static void Parse(std::string_view text, Events& events, std::string_view modelName);

 private:
  template <class Model>
  class Handler;
};

template <class Model>
class JsonModelReader::Handler final : public JsonModelReader::Events {
 public:
  std::optional<Model> model;

  bool Null() override { return Scalar([](auto&) { return false; }, true); }
  bool Bool(bool value) override {
    return Scalar([&](auto& member) {
      if constexpr (std::is_same_v<std::remove_reference_t<decltype(member)>, bool>) {
        member = value;
        return true;
      }
      return false;
    });
  }
  bool RawNumber(std::string_view text) override {
    return Scalar([&](auto& member) {
      if constexpr (std::is_same_v<std::remove_reference_t<decltype(member)>, std::int32_t>) {
        const auto value = ParseInt32(text);
        if (!value) return false;
        member = *value;
        return true;
      }
      return false;
    });
  }
  bool String(std::string_view text) override {
    if (IsRead() && !IsValidUtf8(text)) return Stop("a string holds an invalid UTF-16 sequence");
    return Scalar([&](auto& member) {
      if constexpr (std::is_same_v<std::remove_reference_t<decltype(member)>, JsonText>) {
        member.emplace(text);
        return true;
      }
      return false;
    });
  }
  // A name that is not valid text matches no member's name, so its member is skipped.
  bool Key(std::string_view text) override {
    if (depth_ == 1) pending_ = IndexOf(text);
    return true;
  }
  bool StartObject() override {
    if (depth_ == 0) {
      model.emplace();
      depth_ = 1;
      return true;
    }
    return Open();
  }
  bool StartArray() override {
    if (depth_ == 0) return Stop("the value is not an object");
    return Open();
  }
  bool EndObject() override { return Close(); }
  bool EndArray() override { return Close(); }

 private:
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

  // The next plain value sets a member of the model.
  bool IsRead() const { return depth_ == 1 && pending_ != kUnknown; }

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
  Handler<Model> handler;
  Parse(text, handler, VantorServer::Detail::CompilerTypeName<Model>());
  return std::move(handler.model);
}

}  // namespace VantorServer::Api
