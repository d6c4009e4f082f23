#pragma once
// TLS for the stand-in model: the server contexts that offer either "http/1.1" alone or "h2"
// first, with a certificate for the model's address from the tests' throwaway CA
// (tests/support/test_pki.hpp). The relay trusts that CA through SSL_CERT_FILE, so it verifies
// the model as it would any other.

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <string>

#include "aio.hpp"
#include "tests/support/test_pki.hpp"

namespace bench {

using tls_stream = net::ssl::stream<tcp::socket>;

enum class alpn_offer { http1_only, h2_first };
// Null when the certificate or its key cannot be loaded.
std::unique_ptr<net::ssl::context> model_tls_context(const testing_support::issued_cert& cert, alpn_offer offer);

// The protocol ALPN chose on an established connection ("" when none).
std::string chosen_alpn(tls_stream& s);

}  // namespace bench
