// Throwaway certificates made at test time: a trusted CA, an unrelated CA nobody trusts, and
// server certificates signed by either. Keys are EC P-256 so a whole set takes milliseconds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

struct evp_pkey_st;
struct x509_st;

namespace testing_support {

enum class issuer { trusted, untrusted };

struct issued_cert {
  std::string cert_path{};  // PEM certificate
  std::string key_path{};   // PEM private key, unencrypted
};

class test_pki {
 public:
  // Makes both CAs and writes their certificates to dir/ca.pem and dir/untrusted-ca.pem.
  // The caller owns `dir` and must keep it for as long as the files are used.
  static std::optional<test_pki> create(const std::string& dir, std::string* error = nullptr);

  const std::string& ca_path() const { return ca_path_; }
  const std::string& untrusted_ca_path() const { return untrusted_ca_path_; }

  // A server certificate whose subjectAltName lists `names` (IP literals as IP entries, anything
  // else as DNS entries; the first name is also the subject CN), written to dir/<stem>.pem and
  // dir/<stem>-key.pem.
  std::optional<issued_cert> issue(const std::string& stem, const std::vector<std::string>& names,
                                   issuer by = issuer::trusted, std::string* error = nullptr) const;

 private:
  struct key_free {
    void operator()(evp_pkey_st* key) const;
  };
  struct cert_free {
    void operator()(x509_st* cert) const;
  };
  struct authority {
    std::unique_ptr<evp_pkey_st, key_free> key;
    std::unique_ptr<x509_st, cert_free> cert;
  };
  // Self-signed CA with subject `name`, its certificate written to `path`.
  static std::optional<authority> make_authority(const std::string& name, const std::string& path, std::string* error);

  test_pki() = default;

  std::string dir_;
  std::string ca_path_;
  std::string untrusted_ca_path_;
  authority trusted_;
  authority untrusted_;
};

// A test CA in a folder of its own and a certificate it issued for 127.0.0.1: what a TLS
// stand-in on loopback and a client that trusts it need.
class loopback_tls {
 public:
  loopback_tls() : pki_(test_pki::create(dir_.path())) {
    if (pki_) cert_ = pki_->issue("tls", {"127.0.0.1"});
  }
  bool ok() const { return pki_ && cert_; }
  const std::string& ca_path() const { return pki_->ca_path(); }
  const issued_cert& cert() const { return *cert_; }

 private:
  temp_dir dir_{"standins"};
  std::optional<test_pki> pki_;
  std::optional<issued_cert> cert_;
};

}  // namespace testing_support
