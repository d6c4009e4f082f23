#pragma once
// TLS for the stand-in model: a throwaway CA and a server certificate for the model's address,
// made at run time, and the server contexts that offer either "http/1.1" alone or "h2" first.
// The relay trusts the CA through SSL_CERT_FILE, so it verifies the model as it would any other.

#include <openssl/types.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>
#include <string>

#include "aio.hpp"

namespace bench {

using tls_stream = net::ssl::stream<tcp::socket>;

struct tls_material {
  tls_material();
  ~tls_material();
  tls_material(const tls_material&) = delete;
  tls_material& operator=(const tls_material&) = delete;

  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string ca_file;  // the CA in PEM, for SSL_CERT_FILE
};

// Makes the CA and a certificate for `ip` (subjectAltName IP), and writes the CA to
// dir/bench-ca.pem. Returns the error text.
std::optional<std::string> make_certificates(const std::string& dir, const std::string& ip, tls_material& out);

enum class alpn_offer { http1_only, h2_first };
std::unique_ptr<net::ssl::context> model_tls_context(const tls_material& m, alpn_offer offer);

// The protocol ALPN chose on an established connection ("" when none).
std::string chosen_alpn(tls_stream& s);

}  // namespace bench
