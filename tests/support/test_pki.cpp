#include "tests/support/test_pki.hpp"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>

namespace testing_support {

namespace {

using key_ptr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using cert_ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using bio_ptr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using bn_ptr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

constexpr long validity_before_now = 60 * 60;  // tolerates small clock differences
constexpr long validity_after_now = 7 * 24 * 60 * 60;

std::nullopt_t fail(std::string* error, const std::string& what) {
  if (error) {
    char text[256] = "";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
    *error = what + (text[0] ? std::string(": ") + text : std::string());
  }
  ERR_clear_error();
  return std::nullopt;
}

key_ptr new_key() { return key_ptr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free); }

bool is_ip_literal(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::string alt_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += is_ip_literal(n) ? "IP:" : "DNS:";
    out += n;
  }
  return out;
}

bool set_random_serial(X509* cert) {
  bn_ptr bn(BN_new(), &BN_free);
  // Serials must differ between runs, or clients that cache certificates by issuer and serial get confused.
  return bn && BN_rand(bn.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
         BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool add_extension(X509* cert, X509* issuer_cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer_cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `cn`; issuer_cert == nullptr makes it self-signed.
cert_ptr make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer_cert, EVP_PKEY* issuer_key,
                   const std::vector<std::pair<int, std::string>>& extensions) {
  cert_ptr cert(X509_new(), &X509_free);
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || !set_random_serial(cert.get()))
    return cert_ptr(nullptr, &X509_free);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -validity_before_now);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity_after_now);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), issuer_cert ? X509_get_subject_name(issuer_cert) : subject) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1)
    return cert_ptr(nullptr, &X509_free);
  X509* signer = issuer_cert ? issuer_cert : cert.get();
  for (const auto& [nid, value] : extensions)
    if (!add_extension(cert.get(), signer, nid, value)) return cert_ptr(nullptr, &X509_free);
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return cert_ptr(nullptr, &X509_free);
  return cert;
}

bool write_cert(const std::string& path, X509* cert) {
  bio_ptr bio(BIO_new_file(path.c_str(), "w"), &BIO_free);
  return bio && PEM_write_bio_X509(bio.get(), cert) == 1;
}

bool write_key(const std::string& path, EVP_PKEY* key) {
  bio_ptr bio(BIO_new_file(path.c_str(), "w"), &BIO_free);
  return bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

void test_pki::key_free::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }
void test_pki::cert_free::operator()(x509_st* cert) const { X509_free(cert); }

std::optional<test_pki::authority> test_pki::make_authority(const std::string& name, const std::string& path,
                                                            std::string* error) {
  key_ptr key = new_key();
  if (!key) return fail(error, "cannot generate a CA key");
  // The key identifiers come first: the self-signed authority key identifier is taken from them.
  cert_ptr cert = make_cert(name, key.get(), nullptr, key.get(),
                            {{NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid:always"},
                             {NID_basic_constraints, "critical,CA:TRUE"},
                             {NID_key_usage, "critical,keyCertSign,cRLSign"}});
  if (!cert) return fail(error, "cannot make the CA certificate " + name);
  if (!write_cert(path, cert.get())) return fail(error, "cannot write " + path);
  authority out;
  out.key.reset(key.release());
  out.cert.reset(cert.release());
  return out;
}

std::optional<test_pki> test_pki::create(const std::string& dir, std::string* error) {
  test_pki pki;
  pki.dir_ = dir;
  pki.ca_path_ = dir + "/ca.pem";
  pki.untrusted_ca_path_ = dir + "/untrusted-ca.pem";
  auto trusted = make_authority("Stand-in Test CA", pki.ca_path_, error);
  if (!trusted) return std::nullopt;
  auto untrusted = make_authority("Stand-in Untrusted CA", pki.untrusted_ca_path_, error);
  if (!untrusted) return std::nullopt;
  pki.trusted_ = std::move(*trusted);
  pki.untrusted_ = std::move(*untrusted);
  return pki;
}

std::optional<issued_cert> test_pki::issue(const std::string& stem, const std::vector<std::string>& names, issuer by,
                                           std::string* error) const {
  if (names.empty()) return fail(error, "a certificate needs at least one name");
  const authority& ca = by == issuer::trusted ? trusted_ : untrusted_;
  key_ptr key = new_key();
  if (!key) return fail(error, "cannot generate a key");
  cert_ptr cert = make_cert(names.front(), key.get(), ca.cert.get(), ca.key.get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid:always"},
                             {NID_subject_alt_name, alt_names(names)}});
  if (!cert) return fail(error, "cannot make the certificate " + stem);
  issued_cert out{dir_ + "/" + stem + ".pem", dir_ + "/" + stem + "-key.pem"};
  if (!write_cert(out.cert_path, cert.get())) return fail(error, "cannot write " + out.cert_path);
  if (!write_key(out.key_path, key.get())) return fail(error, "cannot write " + out.key_path);
  return out;
}

}  // namespace testing_support
