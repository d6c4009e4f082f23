#include "tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>

namespace bench {

namespace {

std::string openssl_error(const char* what) {
  char buf[256] = "";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + ": " + (buf[0] ? buf : "failed");
}

bool add_extension(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!e) return false;
  bool ok = X509_add_ext(x, e, -1) == 1;
  X509_EXTENSION_free(e);
  return ok;
}

// A certificate valid from an hour ago for a day: the run lasts minutes, and a clock that
// stepped a little must not make the model's certificate look not yet valid.
X509* make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn, long serial,
                const std::string& ip) {
  X509* x = X509_new();
  if (!x) return nullptr;
  bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), -3600) && X509_gmtime_adj(X509_getm_notAfter(x), 86400) &&
            X509_set_pubkey(x, key) == 1;
  X509_NAME* name = X509_get_subject_name(x);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1,
                                        -1, 0) == 1;
  ok = ok && X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1;
  X509V3_CTX v;
  X509V3_set_ctx_nodb(&v);
  X509V3_set_ctx(&v, issuer ? issuer : x, x, nullptr, nullptr, 0);
  if (!issuer) {
    ok = ok && add_extension(x, &v, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(x, &v, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_extension(x, &v, NID_subject_key_identifier, "hash");
  } else {
    std::string san = "IP:" + ip;
    ok = ok && add_extension(x, &v, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(x, &v, NID_key_usage, "critical,digitalSignature") &&
         add_extension(x, &v, NID_ext_key_usage, "serverAuth") &&
         add_extension(x, &v, NID_subject_key_identifier, "hash") &&
         add_extension(x, &v, NID_authority_key_identifier, "keyid:always") &&
         add_extension(x, &v, NID_subject_alt_name, san.c_str());
  }
  ok = ok && X509_sign(x, issuer_key, EVP_sha256()) > 0;
  if (ok) return x;
  X509_free(x);
  return nullptr;
}

int select_protocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void* arg) {
  auto offer = *static_cast<const alpn_offer*>(arg);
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

tls_material::tls_material() = default;

tls_material::~tls_material() {
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
}

std::optional<std::string> make_certificates(const std::string& dir, const std::string& ip, tls_material& out) {
  // P-256 keys: handshakes stay cheap on the model's side, which shares a CPU with the load.
  out.ca_key = EVP_EC_gen("P-256");
  out.key = EVP_EC_gen("P-256");
  if (!out.ca_key || !out.key) return openssl_error("key generation");
  out.ca = make_cert(out.ca_key, nullptr, out.ca_key, "speech-bench throwaway CA", 1, ip);
  if (!out.ca) return openssl_error("CA certificate");
  out.cert = make_cert(out.key, out.ca, out.ca_key, ip.c_str(), 2, ip);
  if (!out.cert) return openssl_error("model certificate");
  out.ca_file = dir + "/bench-ca.pem";
  FILE* f = std::fopen(out.ca_file.c_str(), "w");
  if (!f) return "cannot write " + out.ca_file;
  bool written = PEM_write_X509(f, out.ca) == 1;
  if (std::fclose(f) != 0 || !written) return "cannot write " + out.ca_file;
  return std::nullopt;
}

std::unique_ptr<net::ssl::context> model_tls_context(const tls_material& m, alpn_offer offer) {
  auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(native, m.cert) != 1 || SSL_CTX_use_PrivateKey(native, m.key) != 1) return nullptr;
  static const alpn_offer offers[] = {alpn_offer::http1_only, alpn_offer::h2_first};
  SSL_CTX_set_alpn_select_cb(native, select_protocol,
                             const_cast<alpn_offer*>(&offers[offer == alpn_offer::h2_first ? 1 : 0]));
  return ctx;
}

std::string chosen_alpn(tls_stream& s) {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(s.native_handle(), &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

}  // namespace bench
