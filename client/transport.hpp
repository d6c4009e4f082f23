// The client's transport: a connection to an upstream server, dialled directly or through a
// proxy (a CONNECT tunnel for https), with TLS that verifies the peer and lets it choose between
// HTTP/2 and HTTP/1.1. What is spoken over the connection is the codecs' business.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <variant>

#include "client/proxy_env.hpp"
#include "client/tls_socket.hpp"  // with the Asio, Beast and clock names both use
#include "http/byte_buffer.hpp"
#include "http/direct_io.hpp"
#include "url/url.hpp"

namespace outbound {

struct profile;
struct reply_head;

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
  explicit connection(net::any_io_executor ex);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  beast::tcp_stream& tcp();
  tls_socket* tls() { return std::get_if<tls_socket>(&stream); }

  // The time limit for every later read and write, until set again.
  void expires_at(clock::time_point t);
  void expires_never();
  std::optional<clock::time_point> deadline() const { return deadline_; }

  // `untimed`: no expiry applies, so a plain connection is read on its socket directly.
  net::awaitable<std::pair<error_code, std::size_t>> read_some(net::mutable_buffer b, bool untimed = false);
  template <class Buffers>
  net::awaitable<error_code> write_all(const Buffers& b) {
    if (auto* t = std::get_if<beast::tcp_stream>(&stream)) co_return co_await http1::write_fully(t->socket().native_handle(), *t, b);
    // Each piece goes out as records of its own.
    auto& t = std::get<tls_socket>(stream);
    for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it)
      if (auto ec = co_await t.write(net::const_buffer(*it), deadline_)) co_return ec;
    co_return error_code{};
  }

  // Aborts whatever the connection is waiting for; the exchange then fails.
  void cancel() override;

  // True when a read would return without the socket becoming readable again: bytes taken off
  // the socket wait inside the TLS engine, not yet decrypted or read.
  bool tls_holds_input();
  // Input taken off the socket and not yet read: in the connection's buffer or its TLS engine.
  bool holds_input() { return in.size() > 0 || tls_holds_input(); }

  // Waits until the socket is readable.
  net::awaitable<error_code> wait_readable();

  // Reads what the plain socket holds now, without the event loop: would_block when nothing.
  std::pair<error_code, std::size_t> receive_now(net::mutable_buffer b);
  // Waits, until `deadline` (beast::error::timeout after it), for the reply to a request that
  // just went out on the plain socket, without a read first that could only find nothing
  // (http/readable_wait.hpp). What comes is then read with receive_now.
  net::awaitable<error_code> wait_for_reply(std::optional<clock::time_point> deadline);
  // Whether wait_for_reply may be used: a plain socket, not left `unsynced`.
  bool may_wait_for_reply() { return !tls() && !unsynced_; }

  std::variant<beast::tcp_stream, tls_socket> stream;
  http1::byte_buffer in;
  std::string key;
  protocol spoken = protocol::http1;
  net::steady_timer idle_timer;
  std::uint64_t idle_id = 0;
  bool reused = false;
  bool cancelled = false;

 private:
  std::optional<clock::time_point> deadline_;
  wait_deadline limit_{idle_timer};  // the pool's timer is free while an exchange runs
  // Since wait_for_reply, every direct read filled its buffer: bytes may be waiting that the
  // event loop will not report again, so the next read is direct too.
  bool unsynced_ = false;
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
// is what the head may take; what it took is subtracted. `just_sent`: the request went out just
// now and nothing of its reply has been read.
net::awaitable<error_code> read_head(connection& c, std::size_t& allowance, reply_head& out, bool just_sent);

clock::time_point earliest(std::optional<clock::time_point> deadline, std::chrono::milliseconds limit);

}  // namespace outbound
