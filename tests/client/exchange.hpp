// Running one exchange of the outbound client to its end inside a test, within a bound.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "io/would_block.hpp"

namespace client_testing {

namespace net = boost::asio;
using namespace std::chrono_literals;

// Runs one coroutine to completion on `io`, within a bound.
template <class T>
inline std::optional<T> run(net::io_context& io, net::awaitable<T> task, std::chrono::seconds limit = 20s) {
  std::optional<T> out;
  net::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (!e) out = std::move(value);
    io.stop();  // pooled connections keep the context busy
  });
  io.restart();
  io.run_for(limit);
  return out;
}

struct fetched {
  int status = 0;
  outbound::error_code error;       // of the exchange
  outbound::error_code body_error;  // of reading the body
  outbound::fields headers, trailers;
  std::string body;
  std::size_t waits = 0;  // of fetch_as_relay: how often it had to wait for more
};

// How a test reads a reply body: reads that wait for the peer, or the way the relay reads (only
// what has arrived, and a wait for more whenever that is nothing).
enum class reading { waiting, as_relay };

// One exchange, reading up to `read_limit` body bytes.
inline net::awaitable<fetched> fetch(outbound::client& c, outbound::request req, std::size_t read_limit = SIZE_MAX,
                                     outbound::cancel_binding cancel = {}, reading how = reading::waiting) {
  fetched f;
  auto r = co_await c.send(req, cancel);
  f.error = r.error;
  if (!r) co_return f;
  f.status = r.response->status();
  f.headers = r.response->headers();
  std::vector<char> buf(7);  // small reads exercise the piecewise paths
  while (f.body.size() < read_limit) {
    std::pair<outbound::error_code, std::size_t> got;
    if (how == reading::as_relay) got = co_await r.response->read_ready(buf.data(), buf.size());
    else got = co_await r.response->read_some(buf.data(), buf.size());
    auto [ec, n] = got;
    if (how == reading::as_relay && io::would_block(ec)) {
      ++f.waits;
      auto wec = co_await r.response->wait_readable();
      if (!wec) continue;
      ec = wec;
    }
    if (ec) {
      f.body_error = ec;
      break;
    }
    if (n == 0) break;
    f.body.append(buf.data(), n);
  }
  f.trailers = r.response->trailers();
  co_return f;
}

inline net::awaitable<fetched> fetch_as_relay(outbound::client& c, outbound::request req) {
  return fetch(c, std::move(req), SIZE_MAX, {}, reading::as_relay);
}

inline outbound::request get(const std::string& url) {
  outbound::request q;
  q.url = url;
  return q;
}

}  // namespace client_testing
