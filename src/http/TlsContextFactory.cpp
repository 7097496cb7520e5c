#include "http/TlsContextFactory.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "host/Exception.h"

namespace VantorServer::Http {

namespace {

// OpenSSL's text for the most recent error of this thread; the queue is emptied.
std::string TakeOpenSslError() {
  std::string text;
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    const char* reason = ERR_reason_error_string(code);
    text += reason ? reason : buffer;
  }
  return text.empty() ? "unknown error" : text;
}

// Files exported by older tools are encrypted with RC2-40, which OpenSSL 3 keeps in its
// "legacy" provider; "default" has to be loaded by hand once another provider is.
void LoadProviders() {
  static std::once_flag once;
  static OSSL_PROVIDER* legacy = nullptr;
  static OSSL_PROVIDER* standard = nullptr;
  std::call_once(once, [] {
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    standard = OSSL_PROVIDER_load(nullptr, "default");
    ERR_clear_error();
    // OpenSSL's own clean-up at exit leaves providers loaded by hand half-freed; unloading
    // them first (this handler runs before OpenSSL's, registered earlier) frees them whole.
    std::atexit([] {
      if (legacy) OSSL_PROVIDER_unload(legacy);
      if (standard) OSSL_PROVIDER_unload(standard);
    });
  });
}

int SelectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                   unsigned int inLength, void*) {
  static constexpr unsigned char kServerProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, kServerProtocols, sizeof kServerProtocols, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    // Nothing in common: no ALPN answer at all, so the client goes on with HTTP/1.1.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

struct Pkcs12Deleter {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertDeleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct ChainDeleter {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};

}  // namespace

std::string TlsContextFactory::ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Exception("The certificate file '" + file.string() + "' could not be read.");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::shared_ptr<boost::asio::ssl::context> TlsContextFactory::FromPkcs12(const std::filesystem::path& file,
                                                                         const std::optional<std::string>& password) {
  return FromPkcs12Data(ReadFile(file), file, password);
}

std::shared_ptr<boost::asio::ssl::context> TlsContextFactory::FromPkcs12Data(const std::string& bytes,
                                                                             const std::filesystem::path& file,
                                                                             const std::optional<std::string>& password) {
  LoadProviders();
  ERR_clear_error();

  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
  std::unique_ptr<PKCS12, Pkcs12Deleter> pkcs12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size())));
  if (!pkcs12) {
    throw Exception("The certificate file '" + file.string() + "' is not a PKCS #12 file: " + TakeOpenSslError());
  }
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* chain = nullptr;
  // No password and the empty password are two different things to PKCS #12 files; a file
  // made without one opens with either.
  int parsed = PKCS12_parse(pkcs12.get(), password ? password->c_str() : nullptr, &key, &certificate, &chain);
  if (!parsed && !password) {
    ERR_clear_error();
    parsed = PKCS12_parse(pkcs12.get(), "", &key, &certificate, &chain);
  }
  std::unique_ptr<EVP_PKEY, KeyDeleter> keyOwner(key);
  std::unique_ptr<X509, CertDeleter> certificateOwner(certificate);
  std::unique_ptr<STACK_OF(X509), ChainDeleter> chainOwner(chain);
  if (!parsed) {
    throw Exception("The certificate file '" + file.string() + "' could not be opened: " + TakeOpenSslError());
  }
  if (!key || !certificate) {
    throw Exception("The certificate file '" + file.string() + "' holds no certificate with a private key.");
  }

  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_use_certificate(native, certificate) != 1 || SSL_CTX_use_PrivateKey(native, key) != 1 ||
      SSL_CTX_check_private_key(native) != 1) {
    throw Exception("The certificate file '" + file.string() + "' could not be used: " + TakeOpenSslError());
  }
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    X509* extra = sk_X509_value(chain, i);
    X509_up_ref(extra);
    if (SSL_CTX_add_extra_chain_cert(native, extra) != 1) {
      X509_free(extra);
      throw Exception("The certificate file '" + file.string() + "' has a chain that could not be used: " +
                      TakeOpenSslError());
    }
  }
  SSL_CTX_set_alpn_select_cb(native, SelectProtocol, nullptr);
  return context;
}

std::string TlsContextFactory::SelectedProtocol(void* ssl) {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(ssl), &data, &length);
  return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

}  // namespace VantorServer::Http
