#include "client/tls_socket.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>

#include "base/asio_errors.hpp"
#include "url/ip.hpp"

namespace outbound {

using asio_errors::nothrow;

namespace {
using wait_type = net::socket_base::wait_type;
}  // namespace

tls_socket::tls_socket(beast::tcp_stream&& tcp, net::ssl::context& ctx)
    : tcp_(std::move(tcp)),
      ssl_(SSL_new(ctx.native_handle())),
      read_timer_(tcp_.get_executor()),
      write_timer_(tcp_.get_executor()) {
  error_code ignored;
  // The engine reads and writes the descriptor itself and must never block the event loop.
  tcp_.socket().non_blocking(true, ignored);
  if (!ssl_) return;
  if (SSL_set_fd(ssl_, tcp_.socket().native_handle()) != 1) {
    SSL_free(ssl_);
    ssl_ = nullptr;  // the handshake then fails
    return;
  }
  // Read-ahead takes a whole burst of records off the socket in one call; the released buffers
  // go back whenever nothing is left in them, which is where a waiting stream spends its time.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
}

tls_socket::~tls_socket() {
  if (ssl_) SSL_free(ssl_);
}

bool tls_socket::holds_input() const { return ssl_ && (SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_) == 1); }

error_code tls_socket::outcome(int ret, wait_type& w) {
  int saved_errno = errno;
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      w = net::socket_base::wait_read;
      return {};
    case SSL_ERROR_WANT_WRITE:
      w = net::socket_base::wait_write;
      return {};
    case SSL_ERROR_ZERO_RETURN:
      return net::error::eof;
    case SSL_ERROR_SYSCALL:
      if (unsigned long e = ERR_get_error()) return {static_cast<int>(e), net::error::get_ssl_category()};
      if (saved_errno != 0 && saved_errno != EAGAIN) return {saved_errno, boost::system::system_category()};
      return net::ssl::error::stream_truncated;
    default: {
      unsigned long e = ERR_get_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return net::ssl::error::stream_truncated;
      if (e == 0) return net::error::fault;
      return {static_cast<int>(e), net::error::get_ssl_category()};
    }
  }
}

net::awaitable<error_code> tls_socket::wait(wait_type w, std::optional<clock::time_point> deadline) {
  auto& socket = tcp_.socket();
  if (!deadline) {
    auto [ec] = co_await socket.async_wait(w, nothrow);
    co_return ec;
  }
  if (*deadline <= clock::now()) co_return beast::error::timeout;
  wait_deadline& limit = w == net::socket_base::wait_write ? write_limit_ : read_limit_;
  limit.arm(socket, *deadline);
  auto [ec] = co_await socket.async_wait(w, nothrow);
  co_return limit.disarm(ec);
}

// An address is compared in binary form: its text may carry a zone ("fe80::1%eth0"), which a
// certificate never names and OpenSSL's text parser refuses. A v4 literal is the 4 bytes a
// certificate holds for it.
bool tls_socket::expect_identity(const std::string& hostname) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  if (auto ip = weburl::parse_ip(hostname)) {
    const unsigned char* bytes = ip->bytes.data();
    std::size_t len = ip->bytes.size();
    if (ip->v4) {
      bytes += 12;
      len = 4;
    }
    return X509_VERIFY_PARAM_set1_ip(param, bytes, len) == 1;
  }
  return SSL_set_tlsext_host_name(ssl_, hostname.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, hostname.c_str(), hostname.size()) == 1;
}

net::awaitable<error_code> tls_socket::handshake(const std::string& hostname, std::string_view alpn,
                                                 std::optional<clock::time_point> deadline) {
  if (!ssl_) co_return net::error::no_memory;
  // Without the identity to check, any certificate from a trusted root would do: no handshake.
  if (!expect_identity(hostname)) co_return net::error::invalid_argument;
  // SSL_set_alpn_protos returns 0 on success.
  if (SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size())))
    co_return net::error::no_memory;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_connect(ssl_);
    if (r == 1) co_return error_code{};
    wait_type w{};
    if (auto ec = outcome(r, w)) co_return ec;
    if (auto ec = co_await wait(w, deadline)) co_return ec;
  }
}

net::awaitable<std::pair<error_code, std::size_t>> tls_socket::read_some(net::mutable_buffer b,
                                                                        std::optional<clock::time_point> deadline) {
  if (b.size() == 0) co_return std::pair{error_code{}, std::size_t{0}};
  for (;;) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    int r = SSL_read_ex(ssl_, b.data(), b.size(), &n);
    if (r == 1) co_return std::pair{error_code{}, n};
    wait_type w{};
    if (auto ec = outcome(r, w)) co_return std::pair{ec, std::size_t{0}};
    if (auto ec = co_await wait(w, deadline)) co_return std::pair{ec, std::size_t{0}};
  }
}

net::awaitable<error_code> tls_socket::write(net::const_buffer b, std::optional<clock::time_point> deadline) {
  const char* p = static_cast<const char*>(b.data());
  std::size_t left = b.size();
  while (left > 0) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    int r = SSL_write_ex(ssl_, p, left, &n);
    if (r == 1) {
      p += n;
      left -= n;
      continue;
    }
    wait_type w{};
    if (auto ec = outcome(r, w)) co_return ec;
    if (auto ec = co_await wait(w, deadline)) co_return ec;
  }
  co_return error_code{};
}

}  // namespace outbound
