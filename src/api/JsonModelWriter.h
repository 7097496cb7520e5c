// Writes an answer model as the API's indented JSON text: two blanks a level, CR LF line
// breaks, members in declaration order, absent texts and models as null, ASCII only.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "api/JsonMember.h"

namespace VantorServer::Api {

class JsonModelWriter {
 public:
  template <JsonModelType Model>
  static std::string Write(const Model& model) {
    std::string out;
    out.reserve(kSizeHint<Model>);
    WriteTo(out, model);
    return out;
  }

  // Appends the model's text to `out`.
  template <JsonModelType Model>
  static void WriteTo(std::string& out, const Model& model) {
    WriteObject<0>(out, model);
  }

  // A text between double quotes, escaped: printable ASCII as it is except the backslash and
  // the six-character escapes of " & ' + < > and the backtick; \b \t \n \f \r; every other
  // character as \uXXXX of its UTF-16 code units (upper-case digits). Bytes that are not
  // UTF-8 become \uFFFD.
  static void WriteString(std::string& out, std::string_view text);

 private:
  // What comes before a member's value: the comma of every member but the first, the line
  // break, the indentation and the quoted name with ": ". Made once per model and depth at
  // compile time, so writing never looks at a name.
  struct Piece {
    std::array<char, 80> bytes{};
    std::size_t size = 0;
    constexpr void Append(std::string_view text) {
      for (char c : text) bytes[size++] = c;
    }
    constexpr void AppendBlanks(std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) bytes[size++] = ' ';
    }
    std::string_view View() const { return {bytes.data(), size}; }
  };

  static constexpr std::size_t kMaxDepth = 16;

  template <std::size_t Depth, class Model>
  static constexpr auto MakeMemberPieces() {
    static_assert(Depth < kMaxDepth, "models nest deeper than the writer's pieces allow");
    std::array<Piece, kJsonMemberCount<Model>> pieces{};
    std::size_t index = 0;
    auto make = [&](const auto& member) {
      Piece& piece = pieces[index];
      if (index != 0) piece.Append(",");
      piece.Append("\r\n");
      piece.AppendBlanks(2 * (Depth + 1));
      piece.Append("\"");
      piece.Append(member.name);
      piece.Append("\": ");
      ++index;
    };
    std::apply([&](const auto&... member) { (make(member), ...); }, JsonModel<Model>::kMembers);
    return pieces;
  }

  template <std::size_t Depth>
  static constexpr Piece MakeClosing() {
    Piece piece;
    piece.Append("\r\n");
    piece.AppendBlanks(2 * Depth);
    piece.Append("}");
    return piece;
  }

  template <std::size_t Depth, class Model>
  static constexpr auto kMemberPieces = MakeMemberPieces<Depth, Model>();
  template <std::size_t Depth>
  static constexpr Piece kClosing = MakeClosing<Depth>();

  // Enough for the names and layout of a model and short values.
  template <class Model>
  static constexpr std::size_t kSizeHint = [] {
    std::size_t size = 8;
    for (const auto& piece : MakeMemberPieces<0, Model>()) size += piece.size + 48;
    return size;
  }();

  template <std::size_t Depth, class Model>
  static void WriteObject(std::string& out, const Model& model) {
    out.push_back('{');
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((out.append(kMemberPieces<Depth, Model>[I].View()),
        WriteValue<Depth>(out, model.*(std::get<I>(JsonModel<Model>::kMembers).pointer))),
       ...);
    }(std::make_index_sequence<kJsonMemberCount<Model>>{});
    out.append(kClosing<Depth>.View());
  }

  template <std::size_t Depth>
  static void WriteValue(std::string& out, const JsonText& text) {
    if (text) WriteString(out, *text);
    else out.append("null");
  }
  template <std::size_t Depth>
  static void WriteValue(std::string& out, bool value) {
    out.append(value ? std::string_view("true") : std::string_view("false"));
  }
  template <std::size_t Depth>
  static void WriteValue(std::string& out, std::int32_t value) {
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
  }
  template <std::size_t Depth, JsonModelType Nested>
  static void WriteValue(std::string& out, const std::optional<Nested>& nested) {
    if (nested) WriteObject<Depth + 1>(out, *nested);
    else out.append("null");
  }
};

}  // namespace VantorServer::Api
