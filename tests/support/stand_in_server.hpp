// A stand-in for an outside HTTP service: a small blocking HTTP/1.1 server (plain or TLS) that
// records every request exactly as it arrived and answers whatever the test scripts. It shares no
// code with the service, so it cannot hide the service's own mistakes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "tests/support/http1_wire.hpp"
#include "tests/support/sockets.hpp"
#include "tests/support/stand_in_state.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace testing_support {

using namespace std::chrono_literals;

// A wait without a time limit of its own; it still ends when the stand-in stops.
inline constexpr std::chrono::milliseconds no_limit = std::chrono::milliseconds::max();
// The longest head or chunk line a stand-in reads.
inline constexpr std::size_t max_line_bytes = 64 * 1024;

struct recorded_request {
  std::string raw_head{};  // request line through the empty line, byte for byte
  std::string method{};
  std::string target{};
  std::string version{};
  std::vector<header_field> headers{};  // in order
  std::string body{};                   // with any chunked framing removed
  std::string raw_body{};               // as framed on the wire
  std::vector<header_field> trailers{};
  bool chunked = false;
  // False when the head could not be parsed or the body broke off; such a request is recorded
  // with what arrived but never reaches the handler.
  bool complete = true;
  std::size_t connection = 0;                       // 1 for the first accepted connection, 2 for the next, ...
  std::string tls_server_name{};                    // the SNI the client sent, TLS only
  std::chrono::steady_clock::time_point head_at{};  // when the head was complete
  std::chrono::steady_clock::time_point body_at{};  // when the body was complete (or broke off)

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  std::size_t header_count(std::string_view name) const;
};

// One connection as a byte stream, plain or TLS. Every wait also ends when the stand-in that owns
// the connection stops, so a scripted handler never holds up its destructor.
class wire_channel {
 public:
  ~wire_channel();
  wire_channel(const wire_channel&) = delete;
  wire_channel& operator=(const wire_channel&) = delete;

  // Writes all of `bytes`; false once the peer is gone or the stand-in stops.
  bool send(std::string_view bytes);
  // Sleeps for `d`; false when the stand-in stops meanwhile.
  bool pause(std::chrono::milliseconds d);
  // Bytes already received, or else the first that arrive within `limit`, at most `max` of them:
  // "" on time-out, nullopt once the peer has closed or the stand-in stops.
  std::optional<std::string> read_some(std::chrono::milliseconds limit, std::size_t max = SIZE_MAX);
  // Through the first empty line; nullopt on close, time-out, or more than `max` bytes without one.
  std::optional<std::string> read_head(std::size_t max, std::chrono::milliseconds limit = no_limit);
  // Through the next LF; nullopt as for read_head.
  std::optional<std::string> read_line(std::size_t max, std::chrono::milliseconds limit = no_limit);
  // True when the peer closes within `limit`; bytes that arrive meanwhile stay readable.
  bool wait_closed(std::chrono::milliseconds limit);
  // Copies bytes both ways between this connection and `other`, passing each end of stream on,
  // until both directions have ended; a reset on one side resets the other.
  void relay(wire_channel& other);
  void shutdown_write();
  // Writes `bytes` and ends the stream so that the end rides on the segment of the last bytes
  // (corked until the end of stream); false as for send.
  bool end_with(std::string_view bytes);
  // Ends the stream without a TLS close_notify first: on a TLS connection, a cut the peer must
  // not take for the end of the data.
  void end_without_close_notify();
  // Abortive close: the peer sees a reset instead of an orderly end.
  void reset();
  bool is_open() const { return fd_ >= 0; }
  // The SNI the client sent, on a TLS connection.
  std::string server_name() const;
  // A plain connection to host:port (IPv4 or IPv6 literal) that stops with this one's stand-in.
  std::unique_ptr<wire_channel> connect(const std::string& host, std::uint16_t port,
                                        std::chrono::milliseconds limit = 5s) const;

 private:
  friend class stand_in_server;
  enum class io { done, want_read, want_write, closed, failed };
  enum class fill_result { data, timeout, closed };

  wire_channel(int fd, ssl_st* ssl, int stop_fd) : fd_(fd), ssl_(ssl), stop_fd_(stop_fd) {}
  bool accept_tls(std::chrono::milliseconds limit);
  io try_read(char* buf, std::size_t cap, std::size_t& got);
  io try_write(std::string_view bytes, std::size_t& put);
  fill_result fill(std::chrono::steady_clock::time_point deadline);
  std::string take(std::size_t n);
  bool pump(wire_channel& to, bool& open);
  void close_gracefully(std::chrono::milliseconds linger);
  void close();

  int fd_;
  ssl_st* ssl_;
  int stop_fd_;
  std::string in_;  // received but not yet handed out
  bool eof_ = false;
};

// A whole reply, written by the stand-in.
struct stand_in_reply {
  int status = 200;
  std::string reason{};                 // empty: the usual phrase for the status
  std::vector<header_field> headers{};  // written in this order, as given
  std::string body{};                   // not written for HEAD requests
  // Adds "Content-Length" for the body unless the headers already frame it (or the status has no body).
  bool content_length = true;
  // Adds "Connection: close" and closes after the reply.
  bool close = false;
};

// The handler wrote (or chose not to write) the reply itself through the channel.
struct scripted {
  bool keep_alive = false;  // read the next request on this connection afterwards
};

using handler_result = std::variant<stand_in_reply, scripted>;
// Called on the connection's own thread once the request's body has arrived, so it must be safe to
// call concurrently. It must wait only through the channel (pause, read_some, wait_closed).
using request_handler = std::function<handler_result(const recorded_request&, wire_channel&)>;

struct server_options {
  std::string address = "127.0.0.1";  // or "10.77.0.1", "::1", "fd77::1" (brackets allowed)
  std::uint16_t port = 0;             // 0 picks a free port
  std::string cert_file{};            // both set: TLS, offering only http/1.1 in ALPN
  std::string key_file{};
  std::size_t max_head_bytes = 2 * 1024 * 1024;
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  std::chrono::milliseconds tls_handshake_limit = 10s;
  // After a reply that ends the connection, how long unread input is drained so the peer
  // receives the reply instead of a reset.
  std::chrono::milliseconds close_linger = 1s;
};

class stand_in_server {
 public:
  static std::unique_ptr<stand_in_server> start(server_options options, request_handler handler,
                                                std::string* error = nullptr);
  // Stops accepting, ends every connection's waits, and joins all threads.
  ~stand_in_server();
  stand_in_server(const stand_in_server&) = delete;
  stand_in_server& operator=(const stand_in_server&) = delete;

  const std::string& address() const { return options_.address; }
  std::uint16_t port() const { return net_.port(); }
  // "127.0.0.1:port" or "[fd77::1]:port".
  std::string authority() const;

  void set_handler(request_handler handler);
  std::vector<recorded_request> requests() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  std::size_t connections() const { return net_.connections(); }
  // TLS handshakes that did not complete (for example because the client refused the certificate).
  std::size_t tls_failures() const { return tls_failures_; }

 private:
  stand_in_server(server_options options, request_handler handler);
  void serve(int fd, std::size_t number);
  bool serve_one(wire_channel& channel, std::size_t number, const std::string& server_name);

  server_options options_;
  shared_value<request_handler> handler_;
  arrival_log<recorded_request> requests_;

  std::atomic<std::size_t> tls_failures_{0};
  // Last: its threads serve connections with everything above.
  sockets::serving net_;
};

}  // namespace testing_support
