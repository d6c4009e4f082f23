#include "io/tls_socket.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "io/event.hpp"
#include "url/ip.hpp"

namespace io {

namespace {

constexpr auto nothrow = net::as_tuple(net::use_awaitable);

// How long a reader whose engine must write waits before trying again, when a writer already
// holds the socket's one place to wait for room (a reply to the peer's key update while the
// socket is full: rare).
constexpr auto retry_after = std::chrono::milliseconds(10);

}  // namespace

// The engine's reads and writes go to the socket by its readiness: would_block is "retry",
// never an EAGAIN the kernel was asked for.
struct tls_socket::bio_methods {
  static tls_socket& of(BIO* b) { return *static_cast<tls_socket*>(BIO_get_data(b)); }

  static int read(BIO* b, char* out, std::size_t len, std::size_t* got) {
    BIO_clear_retry_flags(b);
    tls_socket& t = of(b);
    error_code ec;
    *got = t.socket_->receive_now(std::span<std::byte>(reinterpret_cast<std::byte*>(out), len), ec);
    if (!ec) return 1;
    if (ec == net::error::would_block)
      BIO_set_retry_read(b);
    else if (ec == net::error::eof)
      t.ended_ = true;  // answered to BIO_eof: the engine tells a cut from a close_notify
    else
      t.io_error_ = ec;
    return 0;
  }

  static int write(BIO* b, const char* data, std::size_t len, std::size_t* sent) {
    BIO_clear_retry_flags(b);
    tls_socket& t = of(b);
    error_code ec;
    const net::const_buffer piece(data, len);
    *sent = t.socket_->send_now(std::span<const net::const_buffer>(&piece, 1), ec);
    if (!ec) return 1;
    if (ec == net::error::would_block)
      BIO_set_retry_write(b);
    else
      t.io_error_ = ec;
    return 0;
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;  // every write went straight to the socket
      case BIO_CTRL_EOF:
        return of(b).ended_ ? 1 : 0;
      default:
        return 0;
    }
  }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* get() {
    static const BIO_METHOD* methods = make();
    return methods;
  }

  static BIO_METHOD* make() {
    const int index = BIO_get_new_index();
    if (index == -1) return nullptr;
    BIO_METHOD* m = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "io::socket");
    if (!m) return nullptr;
    if (BIO_meth_set_read_ex(m, read) != 1 || BIO_meth_set_write_ex(m, write) != 1 || BIO_meth_set_ctrl(m, ctrl) != 1 ||
        BIO_meth_set_create(m, create) != 1) {
      BIO_meth_free(m);
      return nullptr;
    }
    return m;
  }
};

tls_socket::tls_socket(loop& l, std::unique_ptr<socket> s, SSL_CTX* ctx)
    : loop_(l), socket_(std::move(s)), ssl_(SSL_new(ctx)) {
  if (!ssl_) return;
  const BIO_METHOD* methods = bio_methods::get();
  BIO* bio = methods ? BIO_new(methods) : nullptr;
  if (!bio) {
    SSL_free(ssl_);
    ssl_ = nullptr;  // the handshake then fails
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // Read-ahead takes a whole burst of records off the socket in one call; the released buffers
  // go back whenever nothing is left in them, which is where a waiting stream spends its time.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // A write never has to read: the reader and the writer of an HTTP/2 session each keep their
  // own direction of the socket.
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
}

tls_socket::~tls_socket() {
  if (ssl_) SSL_free(ssl_);
}

bool tls_socket::holds_input() const { return ssl_ && (SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_) == 1); }

error_code tls_socket::outcome(int ret, want& w) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      w = want::read;
      return {};
    case SSL_ERROR_WANT_WRITE:
      w = want::write;
      return {};
    case SSL_ERROR_ZERO_RETURN:
      return net::error::eof;
    case SSL_ERROR_SYSCALL:
      if (unsigned long e = ERR_get_error()) return {static_cast<int>(e), net::error::get_ssl_category()};
      if (io_error_) return io_error_;
      return net::ssl::error::stream_truncated;
    default: {
      unsigned long e = ERR_get_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return net::ssl::error::stream_truncated;
      if (e == 0) return net::error::fault;
      return {static_cast<int>(e), net::error::get_ssl_category()};
    }
  }
}

net::awaitable<error_code> tls_socket::wait(want w, bool reading, time_point until) {
  if (w == want::read) {
    auto [ec] = co_await socket_->async_readable(until, nothrow);
    co_return ec;
  }
  waited_room_ = true;
  auto [ec] = co_await socket_->async_writable(until, nothrow);
  if (!reading || ec != net::error::operation_not_supported) co_return ec;
  // The writer waits for room already and will be woken by it; this reader tries again soon.
  event nap(loop_);
  auto [napped] = co_await nap.async_wait(std::min(until, clock::now() + retry_after), nothrow);
  co_return napped == net::error::timed_out && clock::now() < until ? error_code{} : napped;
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

net::awaitable<error_code> tls_socket::handshake(const std::string& hostname, std::string_view alpn, time_point until) {
  if (!ssl_) co_return net::error::no_memory;
  // Without the identity to check, any certificate from a trusted root would do: no handshake.
  if (!expect_identity(hostname)) co_return net::error::invalid_argument;
  // SSL_set_alpn_protos returns 0 on success.
  if (SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size())))
    co_return net::error::no_memory;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl_);
    if (r == 1) break;
    want w = want::nothing;
    if (auto ec = outcome(r, w)) co_return ec;
    if (auto ec = co_await wait(w, false, until)) co_return ec;
  }
  // The handshake's last flight may have waited for room.
  if (waited_room_) co_return co_await settle_room();
  co_return error_code{};
}

net::awaitable<std::pair<error_code, std::size_t>> tls_socket::read_some(std::span<std::byte> into, time_point until) {
  using result = std::pair<error_code, std::size_t>;
  if (into.empty()) co_return result{};
  if (!ssl_) co_return result{net::error::bad_descriptor, 0};
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, into.data(), into.size(), &n);
    if (r == 1) co_return result{error_code{}, n};
    want w = want::nothing;
    if (auto ec = outcome(r, w)) co_return result{ec, 0};
    if (auto ec = co_await wait(w, true, until)) co_return result{ec, 0};
  }
}

net::awaitable<error_code> tls_socket::write(net::const_buffer b, time_point until) {
  if (!ssl_) co_return net::error::bad_descriptor;
  const char* p = static_cast<const char*>(b.data());
  std::size_t left = b.size();
  while (left > 0) {
    ERR_clear_error();
    std::size_t n = 0;
    const int r = SSL_write_ex(ssl_, p, left, &n);
    if (r == 1) {
      p += n;
      left -= n;
      continue;
    }
    want w = want::nothing;
    if (auto ec = outcome(r, w)) co_return ec;
    if (auto ec = co_await wait(w, false, until)) co_return ec;
  }
  if (waited_room_) co_return co_await settle_room();
  co_return error_code{};
}

// A write that waited for room left the socket registered for it; a whole write of nothing
// takes that off, as a plain write does once whole.
net::awaitable<error_code> tls_socket::settle_room() {
  waited_room_ = false;
  co_return co_await socket_->write_all({}, clock::duration::max());
}

}  // namespace io
