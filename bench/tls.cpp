#include "tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace bench {

namespace {

int select_protocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void* arg) {
  auto offer = *static_cast<const alpn_offer*>(arg);
  // ALPN lists put a length byte before each name: 2 for "h2", 8 for "http/1.1". The sizes below
  // subtract one for the literal's closing NUL.
  static constexpr unsigned char h2_first[] = "\x02h2\x08http/1.1";
  static constexpr unsigned char http1[] = "\x08http/1.1";
  const unsigned char* ours = offer == alpn_offer::h2_first ? h2_first : http1;
  unsigned int ours_len = offer == alpn_offer::h2_first ? sizeof h2_first - 1 : sizeof http1 - 1;
  unsigned char* chosen = nullptr;
  // SSL_select_next_proto walks the server's list in order, so "h2" wins whenever both offer it.
  if (SSL_select_next_proto(&chosen, outlen, ours, ours_len, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::unique_ptr<net::ssl::context> model_tls_context(const testing_support::issued_cert& cert, alpn_offer offer) {
  auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(native, cert.cert_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(native, cert.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Empties OpenSSL's per-thread error queue, so this failure is not mistaken for that of a
    // later TLS call.
    ERR_clear_error();
    return nullptr;
  }
  // The callback keeps a bare pointer and uses it long after this function returns, hence static
  // storage.
  static const alpn_offer offers[] = {alpn_offer::http1_only, alpn_offer::h2_first};
  SSL_CTX_set_alpn_select_cb(native, select_protocol,
                             const_cast<alpn_offer*>(&offers[offer == alpn_offer::h2_first ? 1 : 0]));
  return ctx;
}

std::string chosen_alpn(tls_stream& s) {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(s.native_handle(), &p, &n);
  // The name is not NUL-terminated, so its length must be passed along.
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

}  // namespace bench
