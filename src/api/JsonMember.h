// How a model describes itself to the JSON reader and writer: one table per model of its
// members (JSON name and pointer to member), in declaration order, from which both derive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace VantorServer::Api {

// Specialised once per model with `static constexpr std::tuple kMembers{JsonMember(...), ...}`.
template <class Model>
struct JsonModel;

template <class Model, class T>
struct JsonMember {
  // Written out, as Clang before 16 cannot initialise an aggregate from parentheses.
  constexpr JsonMember(std::string_view memberName, T Model::*memberPointer)
      : name(memberName), pointer(memberPointer) {}

  std::string_view name;
  T Model::*pointer;
};

template <class Model, class T>
JsonMember(std::string_view, T Model::*) -> JsonMember<Model, T>;

// The three member kinds and the nested model.
using JsonText = std::optional<std::string>;

template <class T>
concept JsonModelType = requires { JsonModel<T>::kMembers; };

template <class T>
struct IsNestedModel : std::false_type {};
template <JsonModelType M>
struct IsNestedModel<std::optional<M>> : std::true_type {};

template <class Model>
inline constexpr std::size_t kJsonMemberCount = std::tuple_size_v<std::remove_cvref_t<decltype(JsonModel<Model>::kMembers)>>;

}  // namespace VantorServer::Api
