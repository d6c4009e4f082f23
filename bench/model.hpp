#pragma once
// The stand-in speech model. It picks its reply from the "input" text of the JSON body, since
// the relay drops the query string:
//   "small"                      1,024 bytes, Content-Length
//   "stream:SIZE:GAP_MS:COUNT"   chunked, COUNT chunks of SIZE bytes, GAP_MS apart
//   "bulk:BYTES"                 BYTES bytes, Content-Length, written as fast as the socket takes them
//   "slow"                       chunked, one chunk of 4,096 bytes, then held open until released
// Every chunk of "stream" and "slow" starts with the CLOCK_MONOTONIC time (8 bytes, little
// endian, nanoseconds) taken just before the chunk was written.
// With a TLS context the same server speaks HTTP/1.1 over TLS, or hands the connection to the
// HTTP/2 model (h2_model.hpp) when ALPN chose "h2".

#include <cstdint>
#include <optional>
#include <string>

#include "tls.hpp"

namespace bench {

inline constexpr std::size_t small_reply_size = 1024;
inline constexpr std::size_t slow_chunk_size = 4096;
inline constexpr std::size_t stamp_size = 8;
inline constexpr const char* speech_path = "/v1/audio/speech";

struct stream_shape {
  std::size_t chunk = 4096;
  int gap_ms = 5;
  int count = 40;
};

std::string stream_input(const stream_shape& s);
std::string bulk_input(std::uint64_t bytes);

// What a request's "input" asks the model for.
struct reply_choice {
  enum kind { small, stream, bulk, slow, unknown } what = unknown;
  stream_shape shape;
  std::uint64_t bytes = 0;
};
reply_choice choose_reply(std::string_view input);
// The first n (at most 1 MiB) bytes of the payload every reply carries.
std::string_view payload_bytes(std::size_t n);
// Writes the send stamp at the start of a chunk of `size` bytes.
void stamp_chunk(char* chunk, std::size_t size);

// What the model has served, shared by its HTTP/1.1 and HTTP/2 sides.
struct model_tally {
  std::uint64_t requests = 0;
  std::uint64_t refused = 0;
  std::uint64_t connections = 0;
  std::uint64_t h2_connections = 0;
};

class model_server {
 public:
  // `tls` (kept by the caller) makes this a TLS model; null serves plain HTTP/1.1.
  explicit model_server(net::io_context& ctx, net::ssl::context* tls = nullptr);
  std::optional<std::string> listen(const tcp::endpoint& at);
  void start();

  // Slow streams that arrive after arm_slow_gate() stay open until release_slow().
  void arm_slow_gate();
  void release_slow();
  std::uint64_t requests() const { return tally_.requests; }
  std::uint64_t refused() const { return tally_.refused; }
  std::uint64_t connections() const { return tally_.connections; }
  std::uint64_t h2_connections() const { return tally_.h2_connections; }

 private:
  net::awaitable<void> accept_loop();
  net::awaitable<void> serve(tcp::socket s);
  net::awaitable<void> serve_tls(tcp::socket s);
  template <class Stream>
  net::awaitable<void> serve_http1(Stream& s);
  template <class Stream>
  net::awaitable<bool> answer(Stream& s, const request_in& r);
  template <class Stream>
  net::awaitable<bool> stream(Stream& s, stream_shape shape);
  template <class Stream>
  net::awaitable<bool> bulk(Stream& s, std::uint64_t bytes);
  template <class Stream>
  net::awaitable<bool> slow(Stream& s);

  net::io_context& ctx_;
  net::ssl::context* tls_;
  tcp::acceptor acceptor_;
  net::steady_timer slow_gate_;
  model_tally tally_;
};

}  // namespace bench
