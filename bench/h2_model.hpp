#pragma once
// The stand-in model's HTTP/2 side (libnghttp2's server session over a TLS stream). It answers
// the same inputs as the HTTP/1.1 side: every request is a stream, each reply chunk is its own
// DATA frame, handed to the socket as soon as it is stamped.

#include <memory>

#include "model.hpp"

namespace bench {

// Room for every stream the harness opens at once, so the relay can keep them on one connection.
inline constexpr std::uint32_t h2_max_streams = 4096;

struct h2_model_context {
  model_tally& tally;
  net::steady_timer& slow_gate;  // slow streams end when it fires or is cancelled
};

// Serves the connection until either side ends it.
net::awaitable<void> serve_h2(std::unique_ptr<tls_stream> s, h2_model_context ctx);

}  // namespace bench
