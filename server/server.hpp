// The HTTP/1 server: a listener and one coroutine per connection that reads a request head,
// hands the request to the handler and writes its reply, then waits for the next request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "server/head.hpp"
#include "http/wire.hpp"
#include "io/listener.hpp"

namespace httpd {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

struct limits {
  std::chrono::milliseconds header_timeout{10'000};  // request line and headers of one request
  std::size_t max_head_bytes = 1024 * 1024 + 4096;   // larger heads get 431
  std::size_t unread_body_limit = 256 * 1024;        // unread body tolerated on a kept connection
  std::size_t options_body_limit = 4096;             // body read and dropped for "OPTIONS *"
  std::chrono::milliseconds close_linger{500};       // wait for the peer's close after a refusal
  // Peers that fall silent: a request body that brings no byte for `body_timeout` fails (the
  // handler sees the error), and a reply write that the client takes nothing of for
  // `send_timeout` fails (the handler stops, the connection closes). A body left unread by an
  // early reply is discarded before it for at most `discard_idle` without a byte and
  // `discard_total` in all; then the reply closes the connection.
  std::chrono::milliseconds body_timeout{60'000};
  std::chrono::milliseconds send_timeout{60'000};
  std::chrono::milliseconds discard_idle{5'000};
  std::chrono::milliseconds discard_total{30'000};
  // TCP keep-alive on accepted connections: a client whose machine vanished is noticed.
  std::chrono::seconds keepalive_idle{30};
  std::chrono::seconds keepalive_interval{30};
  std::chrono::milliseconds accept_retry_first{5};   // temporary accept failures back off ...
  std::chrono::milliseconds accept_retry_max{1000};  // ... doubling up to this
  // The descriptor budget: open client connections, plus what `descriptors_elsewhere` counts
  // (the requests' own outbound connections), kept at most. At the cap the connection idle the
  // longest is closed to make room; with none idle, accepting waits (new connections wait in the
  // kernel's backlog), looking again when a connection ends or every `budget_recheck`.
  std::size_t max_connections = static_cast<std::size_t>(-1);
  std::function<std::size_t()> descriptors_elsewhere{};
  std::chrono::milliseconds budget_recheck{100};
  std::chrono::milliseconds drain{30'000};           // a stop lets requests in flight run this long
};

class connection;

// The request as the handler sees it. Its body is read incrementally, never held whole.
class request {
 public:
  explicit request(connection& c) : c_(c) {}
  const request_head& head() const;
  const std::string& method() const { return head().method; }
  const std::string& path() const { return head().path; }
  const std::string& query() const { return head().query; }
  // First value of a header (any letter case), or nullptr.
  const std::string* header(std::string_view name) const { return find_field(head().headers, name); }
  bool has_body() const { return head().has_body(); }
  std::optional<std::uint64_t> content_length() const;

  // Reads the next body bytes into out[0, cap); zero bytes without an error is the end of the
  // body. The first read sends "100 Continue" when the client waits for it.
  net::awaitable<std::pair<error_code, std::size_t>> read_body(char* out, std::size_t cap);

  // Fires (terminal) when the client goes away once the body has been read to its end.
  net::cancellation_slot gone_slot();
  // Set when it has fired.
  const bool& gone_flag() const;

 private:
  connection& c_;
};

// The reply writer. Either `send` a whole small reply, or `send_head`, `write` and `finish` a
// streamed one; every write goes to the socket at once.
class reply {
 public:
  explicit reply(connection& c) : c_(c) {}
  fields& headers();
  void set(std::string_view name, std::string value);  // replaces every value of the name

  // A complete reply with Content-Length.
  net::awaitable<error_code> send(int status, std::string_view body);
  // An interim 1xx reply other than 101 (HTTP/1.1 clients only); any other status is refused.
  net::awaitable<error_code> send_interim(int status, const fields& h);
  // Status line and headers, flushed now. Without a valid Content-Length header (an invalid one
  // is dropped) the body is chunked (HTTP/1.1) or ends with the connection (HTTP/1.0).
  // `with_body`: the first body bytes are already at hand and follow at once, so the head waits
  // to go out in the same write as them.
  net::awaitable<error_code> send_head(int status, bool with_body = false);
  net::awaitable<error_code> write(const char* data, std::size_t n);
  // Ends the body. Trailers go out after the last chunk of a chunked body, except fields that
  // frame, route or authorise a message; any other body has nowhere to carry them.
  net::awaitable<error_code> finish(const fields& trailers = {});
  // Gives up on the reply: the connection is closed without completing it, or without any reply
  // when its head has not gone out.
  void abort();

 private:
  connection& c_;
};

class handler {
 public:
  virtual ~handler() = default;
  virtual net::awaitable<void> ServeHTTP(reply& w, request& r) = 0;
};

// "address:port", an IPv6 address in brackets: how the log names a listener.
std::string endpoint_text(const tcp::endpoint& e);

// Binds and listens on `where` with SO_REUSEADDR, on the loop of `io`; an IPv6 address also
// takes IPv4. nullptr with the reason in `ec`.
std::unique_ptr<io::listener> open_listener(net::io_context& io, const tcp::endpoint& where, error_code& ec);
// Takes over a socket that is already bound and listening (one handed over by a service manager).
std::unique_ptr<io::listener> adopt_listener(net::io_context& io, int fd, error_code& ec);

struct server_state;

// One listener and its connections.
class server {
 public:
  server(io::listener& acceptor, handler& h, limits lim);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Accepts until accepting fails in a way that is not temporary (that error is returned), or
  // until stop() was called and every connection has ended (success).
  net::awaitable<error_code> run();
  // Stops accepting and closes kept-alive connections idle between requests at once; requests in
  // flight get the drain time to finish, then they are ended as if their client had gone. A
  // connection accepted but not yet sent its first request still gets that request answered
  // (with "Connection: close"): with a listener shared with the next process, its client could
  // not tell it from one waiting in the backlog. Returns the connections open when the stop began.
  std::size_t stop();
  std::size_t open_connections() const;
  // Times accepting waited because the descriptor budget was full.
  std::uint64_t accept_waits() const;

 private:
  std::shared_ptr<server_state> s_;
};

// Accepts until accepting fails in a way that is not temporary, and returns that error.
net::awaitable<error_code> serve(io::listener& acceptor, handler& h, limits lim);

}  // namespace httpd
