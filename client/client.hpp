// The outbound HTTP/1.1 client: one implementation, configured by a profile (the lookup client
// and the model pool are two profiles of it). Connections are pooled per scheme, host, port and
// proxy; TLS verifies the peer against the system's trusted roots; gzip replies are decoded
// while they are read.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/proxy_env.hpp"
#include "client/reply_head.hpp"

namespace outbound {

namespace net = boost::asio;
using error_code = boost::system::error_code;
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

class connection;
class pool;

// A reply whose head has arrived. Its body is read with read_some; once read to its end the
// connection goes back to the pool, otherwise it is closed when the reply is destroyed.
class reply {
 public:
  reply(reply&&) noexcept;
  reply& operator=(reply&&) noexcept;
  ~reply();

  int status() const;
  const std::string& reason() const;
  const fields& headers() const;
  // The headers, moved out (headers() is empty afterwards).
  fields take_headers();
  // Trailer fields of a chunked body, once it has been read to its end.
  const fields& trailers() const;
  // Decoded body bytes; zero bytes without an error is the end of the body.
  net::awaitable<std::pair<error_code, std::size_t>> read_some(char* out, std::size_t cap);
  bool complete() const;
  // Waits, holding no buffer, until read_some has something to return (or an error or the end
  // to report), so an idle stream costs no read buffer.
  net::awaitable<error_code> wait_readable();

  struct state;
  explicit reply(std::unique_ptr<state> s);

 private:
  std::unique_ptr<state> s_;
};

struct exchange_result {
  error_code error;
  std::optional<reply> response;
  explicit operator bool() const { return response.has_value(); }
};

class client {
 public:
  client(net::any_io_executor ex, profile p, const proxy_config* proxies = nullptr);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Sends the request and waits for the final reply head. Redirects are never followed: a 3xx
  // is the reply (its Location must still parse, else the exchange fails).
  net::awaitable<exchange_result> send(const request& req, cancel_binding cancel = {});

  const profile& settings() const { return profile_; }

 private:
  net::awaitable<exchange_result> attempt(const request& req, cancel_binding cancel, bool allow_pooled,
                                          bool& retryable);
  net::any_io_executor ex_;
  profile profile_;
  const proxy_config* proxies_;
  std::unique_ptr<net::ssl::context> tls_;
  std::unique_ptr<pool> pool_;
};

}  // namespace outbound
