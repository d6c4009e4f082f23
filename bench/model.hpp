#pragma once
// The stand-in speech model. It picks its reply from the "input" text of the JSON body, since
// the relay drops the query string:
//   "small"                      1,024 bytes, Content-Length
//   "stream:SIZE:GAP_MS:COUNT"   chunked, COUNT chunks of SIZE bytes, GAP_MS apart
//   "bulk:BYTES"                 BYTES bytes, Content-Length, written as fast as the socket takes them
//   "slow"                       chunked, one chunk of 4,096 bytes, then held open until released
// Every chunk of "stream" and "slow" starts with the CLOCK_MONOTONIC time (8 bytes, little
// endian, nanoseconds) taken just before the chunk was written.

#include <cstdint>
#include <optional>
#include <string>

#include "aio.hpp"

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

class model_server {
 public:
  explicit model_server(net::io_context& ctx);
  std::optional<std::string> listen(const tcp::endpoint& at);
  void start();

  // Slow streams that arrive after arm_slow_gate() stay open until release_slow().
  void arm_slow_gate();
  void release_slow();
  std::uint64_t requests() const { return requests_; }
  std::uint64_t refused() const { return refused_; }
  std::uint64_t connections() const { return connections_; }

 private:
  net::awaitable<void> accept_loop();
  net::awaitable<void> serve(tcp::socket s);
  net::awaitable<bool> answer(tcp::socket& s, const request_in& r);
  net::awaitable<bool> stream(tcp::socket& s, stream_shape shape);
  net::awaitable<bool> bulk(tcp::socket& s, std::uint64_t bytes);
  net::awaitable<bool> slow(tcp::socket& s);

  net::io_context& ctx_;
  tcp::acceptor acceptor_;
  net::steady_timer slow_gate_;
  std::uint64_t requests_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t connections_ = 0;
};

}  // namespace bench
