// What the client is told: the connection profile of a client, and the requests it sends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/wire.hpp"

namespace outbound {

namespace net = boost::asio;
using error_code = boost::system::error_code;
using http1::field;
using http1::fields;
using namespace std::chrono_literals;

struct profile {
  std::chrono::milliseconds connect_timeout = 30s;
  std::chrono::seconds keepalive_idle = 30s;      // TCP keep-alive probes after this idle time ...
  std::chrono::seconds keepalive_interval = 15s;  // ... then this often
  std::chrono::milliseconds tls_handshake_timeout = 10s;
  std::size_t max_idle_total = 100;
  std::size_t max_idle_per_host = 2;
  std::chrono::milliseconds idle_timeout = 90s;
  std::size_t max_reply_head = 10 * 1024 * 1024;
  // From the start of an exchange to the last byte of its reply body, when set.
  std::optional<std::chrono::milliseconds> total_timeout;
  // From the last byte of the request to the final reply head, when set.
  std::optional<std::chrono::milliseconds> reply_head_timeout;
  bool use_proxies = false;     // follow the proxy environment
  std::string user_agent;       // empty: no User-Agent line
  // Called each time a connection to a server (or to a proxy) has been opened, when set.
  std::function<void()> connection_opened;
};

// The lookup client: proxies from the environment, 10 s for a whole exchange.
profile lookup_profile();
// The model pool: always direct, 120 s for the reply head, no limit on the body.
profile model_profile();

// The product token the client sends as User-Agent where a profile or request asks for one.
inline constexpr std::string_view default_user_agent = "speech-proxy/1.0";

// The body of an outgoing request, read piece by piece while it is sent.
class body_source {
 public:
  virtual ~body_source() = default;
  // Nullopt when the length is not known in advance (the body is sent chunked).
  virtual std::optional<std::uint64_t> length() const = 0;
  // Zero bytes without an error: the end of the body.
  virtual net::awaitable<std::pair<error_code, std::size_t>> read(char* out, std::size_t cap) = 0;
};

// A streamed request body is read and sent in pieces of at most this.
inline constexpr std::size_t body_piece = 32 * 1024;

// POST, PUT and PATCH announce their length even when it is zero; other methods only a body.
inline bool method_without_body_gets_length(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "PATCH";
}

struct request {
  std::string method = "GET";
  std::string url;
  fields headers;                  // canonical names; sent sorted, values as given
  std::string_view body;           // a body held in memory, or ...
  body_source* stream = nullptr;   // ... one streamed from elsewhere
  // Called for each interim (1xx other than 101) reply before the final one; when unset they
  // are skipped.
  std::function<net::awaitable<void>(int status, const fields& headers)> on_interim;
  // When the whole exchange, reply body included, must be over, if sooner than the profile says.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Cancelling a request's exchange: the browser's departure fires the slot. `fired` tells an
// exchange that starts after the departure to give up at once.
struct cancel_binding {
  net::cancellation_slot slot;
  const bool* fired = nullptr;
  bool cancelled() const { return fired != nullptr && *fired; }
};

}  // namespace outbound
