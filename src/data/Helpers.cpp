/*
 * Turns text into an upper-case hexadecimal SHA-256 digest through OpenSSL. The overloads for
 * other text types all end in the string_view one, which does the work.
 */
#include "data/Helpers.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace VantorServer {

std::string Helpers::Hash(std::string_view text) {
  // Empty text gives "" instead of the digest of zero bytes, so it matches an absent text.
  if (text.empty()) return {};
  // Fetched once: EVP_sha256() makes OpenSSL look the implementation up again on every
  // digest; and each thread reuses one digest context instead of making one per call.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                                      &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The null tests come first so that OpenSSL is not called without its objects. Initialising
  // again clears whatever an earlier call left in the reused context.
  if (!sha256 || !context || EVP_DigestInit_ex2(context.get(), sha256, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex(length * 2, '\0');
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xAF becomes "AF".
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return hex;
}

// Without the explicit view this overload would call itself.
std::string Helpers::Hash(const std::string& text) { return Hash(std::string_view(text)); }

std::string Helpers::Hash(const std::optional<std::string>& text) {
  return text ? Hash(std::string_view(*text)) : std::string();
}

std::string Helpers::Hash(const char* text) { return text ? Hash(std::string_view(text)) : std::string(); }

}  // namespace VantorServer
