// Makes the TLS context of a TLS end point: certificate, private key and chain from a
// PKCS #12 file (older files with RC2 encryption too), TLS 1.2 and up, OpenSSL's default
// ciphers, no client certificate, and ALPN that prefers "h2" and falls back to HTTP/1.1.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace VantorServer::Http {

class TlsContextFactory {
 public:
  // A missing or unreadable file, or a password that does not open it, throws an Exception
  // whose message names the file and OpenSSL's reason ("mac verify failure" for a wrong
  // password).
  static std::shared_ptr<boost::asio::ssl::context> FromPkcs12(const std::filesystem::path& file,
                                                               const std::optional<std::string>& password);
  // The same from the file's bytes, read before (so that a reload can tell whether the file
  // changed); `file` only names it in failures.
  static std::shared_ptr<boost::asio::ssl::context> FromPkcs12Data(const std::string& data,
                                                                   const std::filesystem::path& file,
                                                                   const std::optional<std::string>& password);
  // The bytes of a certificate file; throws FromPkcs12's failure when it cannot be read.
  static std::string ReadFile(const std::filesystem::path& file);

  // The protocol that ALPN agreed on a handshaken connection ("h2", "http/1.1" or empty).
  static std::string SelectedProtocol(void* ssl);
};

}  // namespace VantorServer::Http
