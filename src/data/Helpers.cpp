#include "data/Helpers.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace VantorServer {

std::string Helpers::Hash(std::string_view text) {
  if (text.empty()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

std::string Helpers::Hash(const std::string& text) { return Hash(std::string_view(text)); }

std::string Helpers::Hash(const std::optional<std::string>& text) {
  return text ? Hash(std::string_view(*text)) : std::string();
}

std::string Helpers::Hash(const char* text) { return text ? Hash(std::string_view(text)) : std::string(); }

}  // namespace VantorServer
