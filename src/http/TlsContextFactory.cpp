#include "http/TlsContextFactory.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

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
struct ContextDeleter {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPointer = std::unique_ptr<X509, CertDeleter>;

// The library context of worker `worker`: made when first asked for and kept for the life of
// the process. A connection's context may outlive its server, and OpenSSL keeps per-thread
// state for each library context that freeing it under a running thread would leave behind.
// Each loads the process's OpenSSL configuration as OpenSSL does for its default context (a
// missing file or a failing module is no error), so that what it says about providers,
// algorithms and protocol settings applies to the workers' handshakes too.
OSSL_LIB_CTX* WorkerLibraryContext(std::size_t worker) {
  static std::mutex mutex;
  // Never destroyed, so that what the contexts hold stays reachable until the process ends.
  static auto* const contexts = new std::vector<OSSL_LIB_CTX*>();
  std::lock_guard lock(mutex);
  // The protocol settings of the configuration are read by the TLS library's own module.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  while (contexts->size() <= worker) {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (!context) throw std::bad_alloc();
    CONF_modules_load_file_ex(context, nullptr, nullptr,
                              CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE |
                                  CONF_MFLAGS_IGNORE_RETURN_CODES);
    ERR_clear_error();
    contexts->push_back(context);
  }
  return (*contexts)[worker];
}

// The key read again into `library`, so that signing with it stays within that context
// instead of handing the key over to the default context's provider on every handshake.
KeyPointer CopyKey(EVP_PKEY* key, OSSL_LIB_CTX* library) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  if (length <= 0) return nullptr;
  const unsigned char* cursor = der;
  KeyPointer copy(d2i_AutoPrivateKey_ex(nullptr, &cursor, length, library, nullptr));
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return copy;
}

CertPointer CopyCertificate(X509* certificate, OSSL_LIB_CTX* library) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) return nullptr;
  const unsigned char* cursor = der;
  X509* copy = X509_new_ex(library, nullptr);
  // A failed read frees the object it was given and leaves null.
  if (copy && !d2i_X509(&copy, &cursor, length)) copy = nullptr;
  OPENSSL_free(der);
  return CertPointer(copy);
}

// One worker's context over `library`: the key, certificate and chain copied into it.
std::shared_ptr<boost::asio::ssl::context> MakeContext(OSSL_LIB_CTX* library, EVP_PKEY* key, X509* certificate,
                                                       STACK_OF(X509) * chain, const std::filesystem::path& file) {
  std::unique_ptr<SSL_CTX, ContextDeleter> native(SSL_CTX_new_ex(library, nullptr, TLS_server_method()));
  if (!native) throw Exception("No TLS context could be made: " + TakeOpenSslError());
  SSL_CTX* handle = native.get();
  SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
  SSL_CTX_set_options(handle, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // One TLS 1.3 session ticket after a full handshake instead of OpenSSL's two: each costs a
  // key derivation, an encryption and a record, about 8% of a new connection's time, and one
  // is enough for a client that reconnects, since every resumption brings it a new one.
  SSL_CTX_set_num_tickets(handle, 1);
  const KeyPointer ownKey = CopyKey(key, library);
  const CertPointer ownCertificate = CopyCertificate(certificate, library);
  if (!ownKey || !ownCertificate || SSL_CTX_use_certificate(handle, ownCertificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(handle, ownKey.get()) != 1 || SSL_CTX_check_private_key(handle) != 1) {
    throw Exception("The certificate file '" + file.string() + "' could not be used: " + TakeOpenSslError());
  }
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
    CertPointer extra = CopyCertificate(sk_X509_value(chain, i), library);
    if (!extra || SSL_CTX_add_extra_chain_cert(handle, extra.get()) != 1) {
      throw Exception("The certificate file '" + file.string() + "' has a chain that could not be used: " +
                      TakeOpenSslError());
    }
    extra.release();  // the context owns it now
  }
  SSL_CTX_set_alpn_select_cb(handle, SelectProtocol, nullptr);
  auto context = std::make_shared<boost::asio::ssl::context>(handle);
  native.release();  // the asio context owns it now
  return context;
}

}  // namespace

std::string TlsContextFactory::ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Exception("The certificate file '" + file.string() + "' could not be read.");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::shared_ptr<const TlsContexts> TlsContextFactory::FromPkcs12(const std::filesystem::path& file,
                                                                 const std::optional<std::string>& password,
                                                                 std::size_t workers) {
  return FromPkcs12Data(ReadFile(file), file, password, workers);
}

std::shared_ptr<const TlsContexts> TlsContextFactory::FromPkcs12Data(const std::string& bytes,
                                                                     const std::filesystem::path& file,
                                                                     const std::optional<std::string>& password,
                                                                     std::size_t workers) {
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
  const KeyPointer keyOwner(key);
  const CertPointer certificateOwner(certificate);
  std::unique_ptr<STACK_OF(X509), ChainDeleter> chainOwner(chain);
  if (!parsed) {
    throw Exception("The certificate file '" + file.string() + "' could not be opened: " + TakeOpenSslError());
  }
  if (!key || !certificate) {
    throw Exception("The certificate file '" + file.string() + "' holds no certificate with a private key.");
  }

  // Every context encrypts and decrypts session tickets with the first one's keys.
  struct TicketKeys {
    unsigned char bytes[80];
    ~TicketKeys() { OPENSSL_cleanse(bytes, sizeof bytes); }
  } ticketKeys;
  std::vector<std::shared_ptr<boost::asio::ssl::context>> contexts;
  for (std::size_t worker = 0; worker < std::max<std::size_t>(workers, 1); ++worker) {
    contexts.push_back(MakeContext(WorkerLibraryContext(worker), key, certificate, chain, file));
    SSL_CTX* native = contexts.back()->native_handle();
    const long shared = worker == 0
                            ? SSL_CTX_get_tlsext_ticket_keys(native, ticketKeys.bytes, sizeof ticketKeys.bytes)
                            : SSL_CTX_set_tlsext_ticket_keys(native, ticketKeys.bytes, sizeof ticketKeys.bytes);
    if (shared != 1) throw Exception("No TLS context could be made: " + TakeOpenSslError());
  }
  return std::make_shared<const TlsContexts>(std::move(contexts));
}

std::string TlsContextFactory::SelectedProtocol(void* ssl) {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(ssl), &data, &length);
  return data ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

}  // namespace VantorServer::Http
