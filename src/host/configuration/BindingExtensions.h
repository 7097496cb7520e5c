// Typed reads of single configuration keys: the stored text converted to text, a 32-bit
// integer or a boolean, the type's default when the key has no value, and a start-up
// failure naming the key and the target type when the text does not convert.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "host/configuration/Configuration.h"

namespace VantorServer {

class BindingExtensions {
 public:
  enum class ValueType { String, NullableInt32, Boolean, Int32, NullableBoolean };
  using Value = std::variant<std::string, int, bool>;

  // T is one of std::optional<std::string>, int, std::optional<int>, bool,
  // std::optional<bool>. A key without a value gives none, 0 or false. `key` also serves
  // as the path in the failure message, exactly as written here.
  template <class T>
  static T GetValue(const IConfiguration* configuration, std::string_view key);
  template <class T>
  static T GetValue(const IConfiguration& configuration, std::string_view key) {
    return GetValue<T>(&configuration, key);
  }
  template <class T>
  static T GetValue(const std::shared_ptr<const IConfiguration>& configuration, std::string_view key) {
    return GetValue<T>(configuration.get(), key);
  }

  // The converted value, or none when the key has no value. A null configuration is an
  // ArgumentNullException naming "configuration".
  static std::optional<Value> GetValueCore(const IConfiguration* configuration, ValueType type, std::string_view key);

  // Decimal digits with an optional leading sign and optional white space around, within
  // the range of a 32-bit integer. Anything else: ConfigurationException "Failed to convert
  // configuration value at '<path>' to type 'System.Int32'.", the reason as its cause.
  static int ParseInt(std::string_view text, std::string_view path);
  // "true" or "false" in any letter case, also with white space or NUL characters around.
  // Anything else: ConfigurationException naming 'System.Boolean'.
  static bool ParseBool(std::string_view text, std::string_view path);
};

template <class T>
T BindingExtensions::GetValue(const IConfiguration* configuration, std::string_view key) {
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    auto value = GetValueCore(configuration, ValueType::String, key);
    return value ? std::optional<std::string>(std::get<std::string>(std::move(*value))) : std::nullopt;
  } else if constexpr (std::is_same_v<T, std::optional<int>>) {
    auto value = GetValueCore(configuration, ValueType::NullableInt32, key);
    return value ? std::optional<int>(std::get<int>(*value)) : std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    auto value = GetValueCore(configuration, ValueType::Boolean, key);
    return value ? std::get<bool>(*value) : false;
  } else if constexpr (std::is_same_v<T, int>) {
    auto value = GetValueCore(configuration, ValueType::Int32, key);
    return value ? std::get<int>(*value) : 0;
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    auto value = GetValueCore(configuration, ValueType::NullableBoolean, key);
    return value ? std::optional<bool>(std::get<bool>(*value)) : std::nullopt;
  } else {
    static_assert(!sizeof(T), "GetValue reads text, int, bool and their optional forms only");
  }
}

}  // namespace VantorServer
