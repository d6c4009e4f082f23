#pragma once
// The load generator: keep-alive HTTP/1.1 clients that send the same speech request to any of
// the three targets and time what comes back. Every loop is bounded in count and in time, and
// every workload closes its sockets when its hard limit passes, so no wait can hang.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aio.hpp"
#include "model.hpp"

namespace bench {

// Failed exchanges by the reply's status: 0 when no whole reply arrived, 200 when a whole
// reply had the wrong body.
using failure_tally = std::map<int, std::uint64_t>;

struct target {
  std::string name;
  tcp::endpoint at;
  std::string host;  // the Host header
  std::string path;  // the speech path on this target
  std::string ticket = "t";  // X-VQ-USER-TICKET: the relay's lookups pick the model by it
  std::shared_ptr<failure_tally> failures = std::make_shared<failure_tally>();
};

// The request every target gets, apart from its path and Host.
std::string speech_request(const target& t, std::string_view input);

struct client_conn {
  client_conn(net::any_io_executor ex, std::size_t buffer) : sock(ex), buf(buffer) {}
  void close();

  tcp::socket sock;
  std::vector<char> buf;
  std::size_t begin = 0;  // unread bytes are buf[begin, end)
  std::size_t end = 0;
  bool open = false;
};

struct conn_pool {
  void close_all();
  std::vector<std::unique_ptr<client_conn>> conns;
};

struct small_round {
  std::uint64_t ok = 0;
  std::uint64_t errors = 0;
  double seconds = 0;
  std::vector<std::int64_t> first_byte_ns;  // request written -> first reply byte
};

struct stream_round {
  std::uint64_t ok = 0;
  std::uint64_t errors = 0;
  std::uint64_t chunks = 0;                // chunks received whole, by any stream
  std::vector<std::int64_t> headers_ns;    // request written -> reply head complete
  std::vector<std::int64_t> chunk_delay_ns;  // model's stamp -> chunk received whole
};

struct bulk_round {
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
  double seconds = 0;
};

struct small_limits {
  std::chrono::milliseconds window;
  std::uint64_t max_requests;
};

// Connects n clients and sends one small request on each, so that every connection, and the
// proxy's own connections behind it, exist before anything is timed. Returns the failures.
net::awaitable<std::uint64_t> open_pool(conn_pool& pool, const target& t, std::size_t n, std::size_t buffer);

// One small request on a connection of its own; the reason when its reply is not the model's
// 1,024 bytes exactly.
net::awaitable<std::optional<std::string>> check_small_reply(const target& t);

net::awaitable<small_round> run_small(conn_pool& pool, const target& t, small_limits lim);
net::awaitable<stream_round> run_stream(conn_pool& pool, const target& t, stream_shape shape, int per_conn);
net::awaitable<bulk_round> run_bulk(conn_pool& pool, const target& t, std::uint64_t bytes);

// The relay's two lookups, made one after the other on one keep-alive connection until the
// window ends: the time from writing the first to the end of the second reply, per pair (in
// `first_byte_ns`). `lookups.at` is the lookup stand-in. The harness runs this in a process of
// its own, so each lookup crosses between processes as the relay's do.
net::awaitable<small_round> run_lookup_pairs(const target& lookups, const std::string& settings_request,
                                             const std::string& deployments_request, small_limits lim);

// Slow streams: opened together, held while the proxy's memory is read, then released by the
// model and read to their end.
struct slow_hold {
  conn_pool pool;
  std::vector<std::optional<body_decoder>> bodies;  // set once a stream's first chunk arrived
  std::uint64_t open = 0;
  std::uint64_t errors = 0;
};

net::awaitable<void> open_slow(slow_hold& h, const target& t, std::size_t n, std::size_t parallel);
// Waits for the released streams to end, then closes them; returns how many ended cleanly.
net::awaitable<std::uint64_t> finish_slow(slow_hold& h);

}  // namespace bench
