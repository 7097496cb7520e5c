// Makes the TLS contexts of a TLS end point: certificate, private key and chain from a
// PKCS #12 file (older files with RC2 encryption too), TLS 1.2 and up, OpenSSL's default
// ciphers, no client certificate, and ALPN that prefers "h2" and falls back to HTTP/1.1.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace VantorServer::Http {

// The contexts of one certificate, one for each worker thread. Each works over an OpenSSL
// library context of its own (kept for the life of the process, one for each worker index),
// so that the handshakes of different threads do not contend for OpenSSL's shared algorithm
// store and reference counts. All of them share the session ticket keys: a ticket that one
// thread issued resumes a session on any other.
class TlsContexts {
 public:
  // `contexts` holds at least one.
  explicit TlsContexts(std::vector<std::shared_ptr<boost::asio::ssl::context>> contexts)
      : contexts_(std::move(contexts)) {}

  // The context for new connections of worker `worker` (modulo the number made).
  const std::shared_ptr<boost::asio::ssl::context>& For(std::size_t worker) const {
    return contexts_[worker % contexts_.size()];
  }
  std::size_t Size() const { return contexts_.size(); }

 private:
  std::vector<std::shared_ptr<boost::asio::ssl::context>> contexts_;
};

class TlsContextFactory {
 public:
  // `workers` contexts (at least one). A missing or unreadable file, or a password that does
  // not open it, throws an Exception whose message names the file and OpenSSL's reason
  // ("mac verify failure" for a wrong password).
  static std::shared_ptr<const TlsContexts> FromPkcs12(const std::filesystem::path& file,
                                                       const std::optional<std::string>& password,
                                                       std::size_t workers = 1);
  // The same from the file's bytes, read before (so that a reload can tell whether the file
  // changed); `file` only names it in failures.
  static std::shared_ptr<const TlsContexts> FromPkcs12Data(const std::string& data, const std::filesystem::path& file,
                                                           const std::optional<std::string>& password,
                                                           std::size_t workers = 1);
  // The bytes of a certificate file; throws FromPkcs12's failure when it cannot be read.
  static std::string ReadFile(const std::filesystem::path& file);

  // The protocol that ALPN agreed on a handshaken connection ("h2", "http/1.1" or empty).
  static std::string SelectedProtocol(void* ssl);
};

}  // namespace VantorServer::Http
