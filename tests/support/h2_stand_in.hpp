// A stand-in for an outside service that speaks HTTP/2 over TLS (or cleartext with prior knowledge
// when no certificate is given). It records every stream's request as it arrived and lets a test
// script the reply frame by frame, with its timing, so the service's HTTP/2 client can be checked
// against interim replies, trailers, resets, GOAWAY, dropped connections and flow-control stalls.
// Like the HTTP/1.1 stand-in it shares no code with the service; the protocol work is libnghttp2's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/sockets.hpp"

#include "tests/support/stand_in_server.hpp"
#include "tests/support/stand_in_state.hpp"

struct ssl_ctx_st;

namespace testing_support {

// HTTP/2 error codes a script or a check is likely to name.
namespace h2_error {
inline constexpr std::uint32_t no_error = 0x0;
inline constexpr std::uint32_t protocol_error = 0x1;
inline constexpr std::uint32_t internal_error = 0x2;
inline constexpr std::uint32_t flow_control_error = 0x3;
inline constexpr std::uint32_t stream_closed = 0x5;
inline constexpr std::uint32_t refused_stream = 0x7;
inline constexpr std::uint32_t cancel = 0x8;
inline constexpr std::uint32_t enhance_your_calm = 0xb;
}  // namespace h2_error

struct h2_request {
  // The pseudo-header fields.
  std::string method{};
  std::string scheme{};
  std::string authority{};
  std::string path{};
  std::vector<header_field> headers{};   // the regular fields in order, names as on the wire
  std::vector<header_field> trailers{};  // a trailing HEADERS frame, if the client sent one
  std::string body{};
  std::int32_t stream_id = 0;
  std::size_t connection = 0;      // 1 for the first accepted connection, 2 for the next, ...
  std::string tls_server_name{};   // the SNI the client sent
  // False when the stream ended before the client's END_STREAM (the client reset it, or the
  // connection went away); such a request is recorded with what arrived but reaches no handler.
  bool complete = true;
  // The error code of a RST_STREAM the client sent on this stream, also when it came after the
  // request was complete (a cancelled exchange).
  std::optional<std::uint32_t> client_reset{};
  std::chrono::steady_clock::time_point headers_at{};  // when the request's HEADERS arrived
  std::chrono::steady_clock::time_point ended_at{};    // when END_STREAM arrived (or the stream ended)

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

// A RST_STREAM received from a client.
struct h2_reset {
  std::size_t connection = 0;
  std::int32_t stream_id = 0;
  std::uint32_t error_code = 0;
};

// A whole reply in one go: HEADERS, then the body as one DATA run (absent when empty), then the
// trailers (absent when empty).
struct h2_reply {
  int status = 200;
  std::vector<header_field> headers{};  // sent in this order, as given (HTTP/2 wants lower-case names)
  std::string body{};
  std::vector<header_field> trailers{};
};

class h2_stand_in;
struct h2_connection;
struct h2_stream_shared;
struct h2_command;

// The reply side of one stream, for the handler's own thread. Each call blocks until its frame has
// been written to the socket and returns false instead once the stream or the connection is gone,
// the stand-in stops, or (where a call has one) its time limit passes.
class h2_stream_writer {
 public:
  h2_stream_writer(const h2_stream_writer&) = delete;
  h2_stream_writer& operator=(const h2_stream_writer&) = delete;

  // A 1xx status sends an interim HEADERS frame (any number of them, before the final one); any
  // other status is the final response. end_stream: the response has no body.
  bool send_headers(int status, const std::vector<header_field>& fields = {}, bool end_stream = false);
  // One DATA frame for `bytes`, or several when they exceed the peer's frame size or window. When
  // the client's window stays shut the call waits, up to `limit`; on a time-out the bytes stay
  // queued in order and go out once the window opens.
  bool send_data(std::string_view bytes, bool end_stream = false, std::chrono::milliseconds limit = no_limit);
  // A HEADERS frame with END_STREAM after the data already queued.
  bool send_trailers(const std::vector<header_field>& fields);
  // HEADERS, DATA and trailers as laid down in `reply`.
  bool reply(const h2_reply& reply);
  // RST_STREAM on this stream.
  bool reset(std::uint32_t error_code = h2_error::cancel);
  // The final HEADERS and then RST_STREAM with `error_code`, in one TCP segment: the client has
  // both in hand when it reads the head.
  bool send_headers_then_reset(int status, const std::vector<header_field>& fields, std::uint32_t error_code);
  // GOAWAY for the connection; a negative last_stream_id names the last stream the stand-in took in.
  // Streams already taken in go on; the connection ends once they have.
  bool goaway(std::uint32_t error_code = h2_error::no_error, std::int32_t last_stream_id = -1);
  // Ends the connection without GOAWAY: a TCP reset, or with tcp_reset false a plain FIN.
  bool close_connection(bool tcp_reset = true);

  // Sleeps for `d`; false when the stream ends or the stand-in stops meanwhile.
  bool pause(std::chrono::milliseconds d);
  // True once the stream has ended (reset by the client, finished, or its connection gone) within `limit`.
  bool wait_closed(std::chrono::milliseconds limit);
  // True once the test has opened the gate `name` (see h2_stand_in::open_gate) within `limit`;
  // false also when the stream ends first.
  bool wait_gate(const std::string& name, std::chrono::milliseconds limit = no_limit);

  // DATA payload bytes of this stream written to the socket so far.
  std::size_t data_written() const;
  // The error code of the client's RST_STREAM, once it has reset the stream.
  std::optional<std::uint32_t> client_reset() const;
  std::int32_t stream_id() const { return stream_id_; }
  std::size_t connection() const { return connection_; }

 private:
  friend class h2_stand_in;
  friend struct h2_session_io;
  h2_stream_writer(h2_stand_in& owner, std::shared_ptr<h2_connection> conn, std::shared_ptr<h2_stream_shared> stream,
                   std::int32_t stream_id, std::size_t connection)
      : owner_(owner), conn_(std::move(conn)), stream_(std::move(stream)), stream_id_(stream_id),
        connection_(connection) {}
  bool run(h2_command command, std::chrono::milliseconds limit = no_limit);
  // Queues `commands` at once, so they are written in one pass; waits for the last.
  bool run_together(std::vector<h2_command>& commands, std::chrono::milliseconds limit);
  // The stream stays open only while the handler runs: what it left unfinished is finished here.
  void finish();

  h2_stand_in& owner_;
  std::shared_ptr<h2_connection> conn_;
  std::shared_ptr<h2_stream_shared> stream_;
  std::int32_t stream_id_;
  std::size_t connection_;
};

// Called on a thread of the stream's own once the client has sent the whole request, so streams of
// one connection are served at once and a handler may take its time. It must wait only through the
// writer. When it returns, a stream whose final headers went out is ended (empty DATA with
// END_STREAM if need be); a stream without them is reset with INTERNAL_ERROR.
using h2_handler = std::function<void(const h2_request&, h2_stream_writer&)>;

// A handler that answers every request with `reply`.
h2_handler reply_always(h2_reply reply);

struct h2_options {
  std::string address = "127.0.0.1";  // or "10.77.0.2", "::1", "fd77::2" (brackets allowed)
  std::uint16_t port = 0;             // 0 picks a free port
  std::string cert_file{};            // both set: TLS, where ALPN must settle on "h2"
  std::string key_file{};             // both empty: cleartext HTTP/2 with prior knowledge
  std::uint32_t max_concurrent_streams = 100;  // sent in the server's SETTINGS
  std::uint32_t initial_window_size = 65535;   // sent in the server's SETTINGS (the client's send window)
  std::chrono::milliseconds tls_handshake_limit = 10s;
};

class h2_stand_in {
 public:
  // Without a handler every request gets 200 with an empty body.
  static std::unique_ptr<h2_stand_in> start(h2_options options, h2_handler handler = {},
                                            std::string* error = nullptr);
  // Stops accepting, ends every connection and every writer's wait, and joins all threads.
  ~h2_stand_in();
  h2_stand_in(const h2_stand_in&) = delete;
  h2_stand_in& operator=(const h2_stand_in&) = delete;

  const std::string& address() const { return options_.address; }
  std::uint16_t port() const { return net_.port(); }
  // "127.0.0.1:port" or "[fd77::2]:port".
  std::string authority() const;

  void set_handler(h2_handler handler);
  std::vector<h2_request> requests() const;
  // Counts incomplete requests too.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  std::vector<h2_reset> resets() const;
  bool wait_for_resets(std::size_t n, std::chrono::milliseconds timeout) const;
  std::size_t connections() const { return net_.connections(); }
  // Connections still open.
  std::size_t open_connections() const;
  // TLS handshakes that did not complete, including those where the client did not offer "h2".
  std::size_t tls_failures() const { return tls_failures_; }
  std::size_t goaways_received() const { return goaways_received_; }
  std::size_t rst_streams_received() const { return rst_streams_received_; }

  // GOAWAY on every open connection, naming the last stream each took in; true once all were
  // written within `limit`.
  bool goaway_all(std::uint32_t error_code = h2_error::no_error, std::chrono::milliseconds limit = 5s);
  // Ends every open connection without GOAWAY (a TCP reset, or with tcp_reset false a plain FIN);
  // true once all are closed within `limit`.
  bool drop_all(bool tcp_reset = true, std::chrono::milliseconds limit = 5s);
  // Releases every writer waiting in wait_gate(name), now and later.
  void open_gate(const std::string& name);

 private:
  friend class h2_stream_writer;
  friend struct h2_session_io;

  h2_stand_in(h2_options options, h2_handler handler);
  void serve(int fd, std::size_t number);
  bool to_all(const h2_command& command, std::chrono::milliseconds limit);
  void wake(h2_connection& conn);

  h2_options options_;
  shared_value<h2_handler> handler_;
  arrival_log<h2_request> requests_;
  arrival_log<h2_reset> resets_;

  // Guards the connections' command queues, every stream's shared state and the gates; `changed_`
  // is signalled whenever any of them changes and when the stand-in stops.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::set<std::string> open_gates_;
  std::vector<std::shared_ptr<h2_connection>> live_;

  std::atomic<std::size_t> tls_failures_{0};
  std::atomic<std::size_t> goaways_received_{0};
  std::atomic<std::size_t> rst_streams_received_{0};
  // Last: its threads serve connections with everything above.
  sockets::serving net_;
};

}  // namespace testing_support
