// The client's transport: a connection to an upstream server, dialled directly or through a
// proxy (a CONNECT tunnel for https), with TLS that verifies the peer and lets it choose between
// HTTP/2 and HTTP/1.1. What is spoken over the connection is the codecs' business.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/error.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <optional>

#include "client/proxy_env.hpp"
#include "http/byte_buffer.hpp"
#include "io/dial.hpp"
#include "io/would_block.hpp"
#include "io/socket.hpp"
#include "io/timer.hpp"
#include "io/tls_socket.hpp"
#include "url/url.hpp"

namespace outbound {

namespace net = boost::asio;
namespace beast = boost::beast;
using error_code = boost::system::error_code;
using clock = std::chrono::steady_clock;
using io::tls_socket;

struct profile;
struct reply_head;
class connection_pool;

// Something an exchange can abort when the browser leaves: a connection, or one stream of an
// HTTP/2 connection.
class cancellable {
 public:
  virtual void cancel() = 0;

 protected:
  ~cancellable() = default;
};

enum class protocol { http1, h2 };

class connection final : public cancellable {
 public:
  // Before the connect, and while plain, the connection is an io::socket of the I/O unit;
  // start_tls puts a TLS engine over that same socket.
  using plain_socket = std::unique_ptr<io::socket>;

  explicit connection(net::any_io_executor ex);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  const net::any_io_executor& executor() const { return executor_; }
  tls_socket* tls() { return std::get_if<tls_socket>(&stream); }
  io::socket* plain() {
    auto* p = std::get_if<plain_socket>(&stream);
    return p ? p->get() : nullptr;
  }
  // The socket, under TLS or plain; null before the connect.
  io::socket* socket();
  // The descriptor; -1 before the connect.
  int native_handle();

  // The addresses of `host`, by the deadline set with expires_at; cancel() ends the wait.
  net::awaitable<io::resolved> resolve(std::string host, std::uint16_t port);
  // Connects plainly to `peer`, by the deadline set with expires_at.
  net::awaitable<error_code> connect(const net::ip::tcp::endpoint& peer);
  // Takes `fd`, a connected stream socket, as the plain connection.
  void adopt(int fd);
  // Puts the plain connection's socket under a TLS engine.
  tls_socket& start_tls(net::ssl::context& ctx);
  // Ends both directions at once and aborts whatever waits; the descriptor stays until the
  // connection goes.
  void shut_down();

  // The time limit for every later read and write, until set again.
  void expires_at(clock::time_point t) { deadline_ = t; }
  void expires_never() { deadline_.reset(); }
  std::optional<clock::time_point> deadline() const { return deadline_; }

  // `untimed`: the limit set with expires_at does not apply to this read.
  net::awaitable<std::pair<error_code, std::size_t>> read_some(net::mutable_buffer b, bool untimed = false);
  template <class Buffers>
  net::awaitable<error_code> write_all(const Buffers& b) {
    if (io::socket* s = plain()) {
      std::array<net::const_buffer, 8> parts;
      std::size_t n = 0;
      for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b) && n < parts.size(); ++it)
        parts[n++] = net::const_buffer(*it);
      const std::span<const net::const_buffer> pieces(parts.data(), n);
      co_return timed_out_as_timeout(co_await s->write_all(pieces, progress_limit()));
    }
    // Each piece goes out as records of its own.
    auto& t = std::get<tls_socket>(stream);
    for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it)
      if (auto ec = co_await t.write(net::const_buffer(*it), until())) co_return timed_out_as_timeout(ec);
    co_return error_code{};
  }

  // Aborts whatever the connection is waiting for; the exchange then fails.
  void cancel() override;

  // True when a read would return without the socket becoming readable again: bytes taken off
  // the socket wait inside the TLS engine, not yet decrypted or read.
  bool tls_holds_input();
  // Input taken off the socket and not yet read: in the connection's buffer or its TLS engine.
  bool holds_input() { return in.size() > 0 || tls_holds_input(); }
  // Whether the socket itself may hold something unread, bytes or an end: false only when the
  // connection knows it holds nothing, without asking the kernel.
  bool socket_may_hold_input();

  // Waits until a read would find something: bytes, the end or an error (for TLS: until the
  // socket may hold input, which may turn out to be part of a record only).
  net::awaitable<error_code> wait_readable();

  // Reads what the plain socket holds now, without waiting: would_block when nothing, 0 bytes
  // at the end of the stream.
  std::pair<error_code, std::size_t> receive_now(net::mutable_buffer b);

  std::variant<plain_socket, tls_socket> stream;
  http1::byte_buffer in;
  std::string key;
  protocol spoken = protocol::http1;
  // While it idles in a pool: the pool, and the end of its idle time.
  io::timer idle_timer;
  connection_pool* idle_in = nullptr;
  // While out of its pool on an exchange: counts it among its key's connections out.
  std::shared_ptr<void> loan;
  bool reused = false;
  bool cancelled = false;

 private:
  // The I/O unit says timed_out; the client's callers know a passed limit as beast's timeout.
  static error_code timed_out_as_timeout(error_code ec) {
    return ec == net::error::timed_out ? error_code(beast::error::timeout) : ec;
  }
  io::time_point until() const { return deadline_ ? *deadline_ : io::no_deadline; }
  clock::duration progress_limit() const {
    return deadline_ ? *deadline_ - clock::now() : clock::duration::max();
  }

  net::any_io_executor executor_;
  std::optional<clock::time_point> deadline_;
  net::cancellation_signal* lookup_ = nullptr;  // a name lookup's, while one is waited for
};

// Outbound connections alive in this process (each holds at most one descriptor): what busy
// requests hold beyond their browser's connection, for the server's descriptor budget.
std::size_t connections_open();

// The TLS settings every outbound connection uses: the system's trusted roots, peer verification.
std::unique_ptr<net::ssl::context> make_tls_context();

// Where a request goes: the scheme's default port filled in.
std::string default_port(const weburl::parsed_url& u);

// Dials `u` (or the proxy that carries it), opens the tunnel when the proxy needs one and starts
// TLS for https. On success `c.spoken` says what the peer chose.
net::awaitable<error_code> open_connection(connection& c, const weburl::parsed_url& u,
                                           const std::optional<proxy_choice>& proxy, net::ssl::context& tls,
                                           const profile& p, std::optional<clock::time_point> deadline);

// The ALPN list offered on TLS connections, in wire form: HTTP/2 first.
std::string_view offered_protocols();
// What the peer's ALPN answer means; no answer at all is HTTP/1.1.
protocol chosen_protocol(std::string_view alpn);

// Reads one reply head into `out`, leaving what follows it in the connection's buffer. `allowance`
// is what the head may take; what it took is subtracted.
net::awaitable<error_code> read_head(connection& c, std::size_t& allowance, reply_head& out);

clock::time_point earliest(std::optional<clock::time_point> deadline, std::chrono::milliseconds limit);

}  // namespace outbound
