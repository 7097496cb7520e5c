// Small stateless helpers of the data services: the password hash with which passwords are
// stored in and compared against user_tb.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace VantorServer {

class Helpers {
 public:
  // SHA-256 of the text's bytes (UTF-8) as 64 upper-case hexadecimal digits; "" for an
  // absent or empty text. Thread-safe.
  static std::string Hash(std::string_view text);
  static std::string Hash(const std::string& text);
  static std::string Hash(const std::optional<std::string>& text);
  static std::string Hash(const char* text);  // nullptr is absent
};

}  // namespace VantorServer
