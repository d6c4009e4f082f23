// The outbound HTTP client: one implementation, configured by a profile (the lookup client and
// the model pool are two profiles of it). It runs an exchange (deadlines, cancellation, one retry
// of a request that never reached the server) over the pool, the transport and a codec: HTTP/2
// where TLS negotiates it, HTTP/1.1 otherwise. gzip replies are decoded while they are read.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/body.hpp"
#include "client/proxy_env.hpp"
#include "client/reply_head.hpp"
#include "client/request.hpp"
#include "url/url.hpp"

namespace boost::asio::ssl {
class context;
}

namespace outbound {

namespace net = boost::asio;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

class connection_pool;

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
  // Trailer fields, once the body has been read to its end.
  const fields& trailers() const;
  // Decoded body bytes; zero bytes without an error is the end of the body.
  net::awaitable<std::pair<error_code, std::size_t>> read_some(char* out, std::size_t cap);
  // Like read_some, but only what is there now, without waiting for the peer: would_block when
  // that is nothing. A relay that waits with wait_readable and then reads with this never holds
  // its buffer across a wait.
  net::awaitable<std::pair<error_code, std::size_t>> read_ready(char* out, std::size_t cap);
  bool complete() const;
  // Body bytes, or the body's end, are already at hand.
  bool ready() const;
  // Waits, holding no buffer, until read_some has something to return (or an error or the end
  // to report), so an idle stream costs no read buffer.
  net::awaitable<error_code> wait_readable();

  // A reply as its codec delivered it. With `may_decode_gzip` (the client asked for gzip itself
  // and the reply has a body) a gzip body is decoded as it is read, and the headers that describe
  // the encoding are dropped.
  reply(reply_head head, std::unique_ptr<body_stream> body, bool may_decode_gzip);

 private:
  struct state;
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
  std::unique_ptr<connection_pool> pool_;
};

}  // namespace outbound
