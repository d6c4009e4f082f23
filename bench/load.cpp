/*
 * Drives HTTP/1.1 load at a target over pooled connections and collects timings and failure
 * counts. An exchange sends a request, reads the head, feeds the body through a decoder and closes
 * the connection if it cannot be reused. Most rounds spawn coroutines over the pool and wait for
 * them in a wait_group; these refer to locals of the round, so the wait must finish before it
 * returns. A watchdog closes the sockets when time runs out, which makes pending operations fail
 * and lets the wait end. Slow streams span two calls: open_slow leaves replies half read and keeps
 * their decoders, and finish_slow reads them to the end.
 */
#include "load.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace bench {

namespace {

constexpr auto open_limit = 15s;
// Added to a round's planned length before its watchdog fires; a bulk transfer gets three times
// this, 30 s.
constexpr auto grace = 10s;
// Kept small because many slow connections are held at once: 1000 of them take about 16 MB.
constexpr std::size_t slow_buffer = 16 * 1024;
// A payload count that is not reached in practice, so reading goes on to the end of the body.
constexpr std::uint64_t no_stop = std::numeric_limits<std::uint64_t>::max();

using body_sink = std::function<void(std::string_view, std::int64_t)>;

// What one exchange saw; times are CLOCK_MONOTONIC nanoseconds.
struct exchange_result {
  bool complete = false;  // the reply was read to its end
  // Stays 0 when no final reply head arrived.
  int status = 0;
  // Taken after any connect, so connection setup is not part of the latencies.
  std::int64_t sent = 0;
  // 0 means nothing has arrived yet. An interim 1xx head counts as the first byte.
  std::int64_t first_byte = 0;
  // Arrival time of the read that completed the final head, not the time it was parsed.
  std::int64_t head_done = 0;
  std::int64_t last_read = 0;
  std::uint64_t body_bytes = 0;
};

std::chrono::milliseconds ms(std::int64_t v) { return std::chrono::milliseconds(v); }

net::awaitable<bool> send_request(client_conn& c, const target& t, const std::string& request, exchange_result& r) {
  if (!c.open) {
    // A failed connect can leave the socket open while c.open is still false, so it is closed
    // before a new attempt.
    c.sock.close();
    auto [ec] = co_await c.sock.async_connect(t.at, tok);
    if (ec) co_return false;
    set_no_delay(c.sock);
    c.open = true;
    // Bytes left from an earlier connection must not be parsed as the start of this reply.
    c.begin = c.end = 0;
  }
  r.sent = now_ns();
  co_return co_await write_all(c.sock, request);
}

// Reads into the free tail of the connection's buffer; records when the bytes arrived.
net::awaitable<bool> read_some(client_conn& c, exchange_result& r) {
  // Needs free space after c.end: with an empty buffer asio completes at once with zero bytes and
  // no error.
  auto [ec, n] = co_await c.sock.async_read_some(net::buffer(c.buf.data() + c.end, c.buf.size() - c.end), tok);
  if (ec) co_return false;
  r.last_read = now_ns();
  if (r.first_byte == 0) r.first_byte = r.last_read;
  c.end += n;
  co_return true;
}

// Moves the unread bytes to the front to make room: begin 100 and end 150 become 0 and 50. The
// ranges can overlap, hence memmove.
void compact(client_conn& c) {
  if (c.begin == 0) return;
  std::memmove(c.buf.data(), c.buf.data() + c.begin, c.end - c.begin);
  c.end -= c.begin;
  c.begin = 0;
}

// Interim 1xx heads are skipped; the final head is returned.
net::awaitable<std::optional<reply_head>> read_reply_head(client_conn& c, exchange_result& r) {
  for (;;) {
    // Built anew on each pass, because compact and read_some change the range it views.
    std::string_view have(c.buf.data() + c.begin, c.end - c.begin);
    std::size_t e = head_end(have);
    if (e != std::string_view::npos) {
      auto head = testing_support::parse_reply_head(have.substr(0, e));
      // Body bytes that came in with the head stay in the buffer for read_reply_body.
      c.begin += e;
      if (!head) co_return std::nullopt;
      if (head->status >= 200) {
        r.head_done = r.last_read;
        r.status = head->status;
        co_return head;
      }
      // The next head may already be buffered, so look again before reading.
      continue;
    }
    compact(c);
    // A buffer that is full without a complete head gives up, as does a failed read.
    if (c.end == c.buf.size() || !co_await read_some(c, r)) co_return std::nullopt;
  }
}

// Reads until the body ends or at least stop_after payload bytes have arrived.
net::awaitable<bool> read_reply_body(client_conn& c, body_decoder& body, const body_sink& sink,
                                     std::uint64_t stop_after, exchange_result& r) {
  for (;;) {
    // Bytes that arrived together with the head are decoded before the socket is read again.
    if (c.begin < c.end) {
      // Payload from one read shares that read's arrival time, however many chunks it holds.
      std::int64_t at = r.last_read;
      auto used = body.feed(std::string_view(c.buf.data() + c.begin, c.end - c.begin),
                            [&](std::string_view d) { sink(d, at); });
      if (!used) co_return false;
      c.begin += *used;
      if (c.begin == c.end) c.begin = c.end = 0;
    }
    r.body_bytes = body.payload();
    // Tested before the next read, so a finished or empty body does not wait for bytes that will
    // not come.
    if (body.done() || body.payload() >= stop_after) co_return true;
    compact(c);
    // For a body delimited by the connection's close, the failed read is how its end shows.
    if (!co_await read_some(c, r)) co_return body.ends_at_close();
  }
}

net::awaitable<exchange_result> exchange(client_conn& c, const target& t, const std::string& request,
                                         const body_sink& sink) {
  exchange_result r;
  std::optional<reply_head> head;
  if (co_await send_request(c, t, request, r)) head = co_await read_reply_head(c, r);
  std::optional<body_decoder> body;
  if (head) body = body_decoder::for_reply(*head);
  if (body) {
    r.complete = co_await read_reply_body(c, *body, sink, no_stop, r) && body->done();
    if (body->ends_at_close()) c.close();
  }
  // After a broken reply, leftover bytes could be taken for the next one, so the connection is
  // dropped. head is dereferenced only when the reply is complete, which implies that it exists.
  if (!r.complete || !keeps_alive(*head)) c.close();
  co_return r;
}

// Key 0 collects replies that never completed. A complete reply of the wrong length is counted
// under its own status, even 200.
void count_failure(const target& t, const exchange_result& r) {
  ++(*t.failures)[r.complete ? r.status : 0];
}

// Whether `r` is a whole 200 reply of `bytes` payload bytes; anything else is an error of the
// round and a failure of its target.
bool whole_reply(const exchange_result& r, std::uint64_t bytes, const target& t, std::uint64_t& errors) {
  if (r.complete && r.status == 200 && r.body_bytes == bytes) return true;
  ++errors;
  count_failure(t, r);
  return false;
}

// A loop's verdict on one exchange, as whole_reply's. After a reply that never came the loop
// pauses briefly: a target that refuses connections must not turn it into a busy spin.
net::awaitable<bool> loop_verdict(const exchange_result& r, std::uint64_t bytes, const target& t,
                                  std::uint64_t& errors, const bool& stopped) {
  if (whole_reply(r, bytes, t, errors)) co_return true;
  if (!r.complete && !stopped) co_await sleep_for(10ms);
  co_return false;
}

// A static object, so the reference an exchange holds across its suspensions stays valid.
const body_sink& ignore_body() {
  static const body_sink none = [](std::string_view, std::int64_t) {};
  return none;
}

// Turns a relayed stream back into the model's chunks: every `chunk` bytes of payload start
// with the model's send stamp, and a chunk counts once its last byte has arrived.
class stamp_tracker {
 public:
  // The chunk size must not be zero, and must be at least stamp_size for each chunk to carry a
  // whole stamp.
  stamp_tracker(std::size_t chunk, stream_round& out) : chunk_(chunk), out_(out) {}

  void feed(std::string_view d, std::int64_t at) {
    while (!d.empty()) {
      // With chunks of 100, offset 250 and 80 new bytes, the first step takes 50 and completes a
      // chunk; the second takes the other 30 into the next.
      std::size_t in_chunk = static_cast<std::size_t>(offset_ % chunk_);
      std::size_t step = std::min(d.size(), chunk_ - in_chunk);
      // A stamp can be split between reads: if 3 of its bytes came earlier, copying resumes at
      // index 3.
      for (std::size_t i = in_chunk; i < stamp_size && i < in_chunk + step; ++i)
        stamp_[i] = static_cast<unsigned char>(d[i - in_chunk]);
      offset_ += step;
      d.remove_prefix(step);
      if (offset_ % chunk_ == 0) {
        // The difference means something only if the stamp and the arrival time come from the same
        // clock.
        out_.chunk_delay_ns.push_back(at - stamp());
        ++out_.chunks;
      }
    }
  }

 private:
  // The lowest byte comes first: bytes 1, 2 and then zeros give 1 + 2 * 256 = 513.
  std::int64_t stamp() const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < stamp_size; ++i) v |= static_cast<std::uint64_t>(stamp_[i]) << (8 * i);
    return static_cast<std::int64_t>(v);
  }

  std::size_t chunk_;
  stream_round& out_;
  // Counts over the whole body rather than one feed, so a tracker serves a single exchange.
  std::uint64_t offset_ = 0;
  unsigned char stamp_[stamp_size] = {};
};

// Opens the connection with one real request; a good keep-alive reply leaves it open for the
// measured round.
net::awaitable<void> warm_up(client_conn& c, const target& t, const std::string& request, std::uint64_t& errors,
                             wait_group& wg) {
  group_member member(wg);
  auto r = co_await exchange(c, t, request, ignore_body());
  if (r.complete && r.status == 200) co_return;
  ++errors;
  count_failure(t, r);
}

// Shared by the loops of one round, so max_requests is a budget for the whole pool rather than per
// connection.
struct small_state {
  const target& t;
  const std::string& request;
  std::int64_t deadline;
  std::uint64_t max_requests;
  small_round& out;
  std::uint64_t issued = 0;
  bool stopped = false;
};

net::awaitable<void> small_loop(client_conn& c, small_state& st, wait_group& wg) {
  group_member member(wg);
  // The deadline stops new requests; one already under way may finish after it.
  while (!st.stopped && st.issued < st.max_requests && now_ns() < st.deadline) {
    // Counted before the first suspension, so the other loops see the request as taken.
    ++st.issued;
    auto r = co_await exchange(c, st.t, st.request, ignore_body());
    bool whole = co_await loop_verdict(r, small_reply_size, st.t, st.out.errors, st.stopped);
    if (!whole) continue;
    ++st.out.ok;
    st.out.first_byte_ns.push_back(r.first_byte - r.sent);
  }
}

// per_conn limits attempts, so a failed stream uses up one of its connection's turns.
struct stream_state {
  const target& t;
  const std::string& request;
  stream_shape shape;
  int per_conn;
  stream_round& out;
  bool stopped = false;
};

net::awaitable<void> stream_loop(client_conn& c, stream_state& st, wait_group& wg) {
  group_member member(wg);
  // Widened to 64 bits before multiplying, so a long stream does not overflow int.
  const std::uint64_t expected = static_cast<std::uint64_t>(st.shape.chunk) * static_cast<std::uint64_t>(st.shape.count);
  for (int i = 0; i < st.per_conn && !st.stopped; ++i) {
    // A fresh tracker restarts the chunk offset at 0. Chunk delays are recorded as they arrive,
    // even if the stream later fails; ok and headers_ns count whole streams only.
    stamp_tracker stamps(st.shape.chunk, st.out);
    body_sink sink = [&stamps](std::string_view d, std::int64_t at) { stamps.feed(d, at); };
    auto r = co_await exchange(c, st.t, st.request, sink);
    bool whole = co_await loop_verdict(r, expected, st.t, st.out.errors, st.stopped);
    if (!whole) continue;
    ++st.out.ok;
    st.out.headers_ns.push_back(r.head_done - r.sent);
  }
}

struct slow_state {
  slow_hold& h;
  const target& t;
  const std::string& request;
  // Index of the next connection to open, shared by the openers.
  std::size_t next = 0;
};

// A refusal is read whole and counted under its status; anything else that goes wrong counts
// as a reply that did not arrive or was cut short.
net::awaitable<bool> open_one_slow(client_conn& c, slow_state& st, std::size_t i) {
  exchange_result r;
  std::optional<reply_head> head;
  if (co_await send_request(c, st.t, st.request, r)) head = co_await read_reply_head(c, r);
  if (!head) {
    count_failure(st.t, r);
    co_return false;
  }
  auto body = body_decoder::for_reply(*head);
  // A 200 is read just far enough to prove that its first chunk arrived; other replies are read to
  // the end.
  std::uint64_t want = head->status == 200 ? slow_chunk_size : no_stop;
  bool read = false;
  if (body) read = co_await read_reply_body(c, *body, ignore_body(), want, r);
  // A 200 whose body has already ended is not a held stream and counts as a failure.
  if (head->status == 200 && read && !body->done()) {
    // The decoder keeps its position in the body, so finish_slow can continue where this stopped.
    st.h.bodies[i] = std::move(*body);
    co_return true;
  }
  ++(*st.t.failures)[head->status == 200 ? 0 : head->status];
  co_return false;
}

net::awaitable<void> slow_opener(slow_state& st, wait_group& wg) {
  group_member member(wg);
  while (st.next < st.h.pool.conns.size()) {
    // Taken and advanced without a suspension, so two openers do not get the same connection.
    std::size_t i = st.next++;
    client_conn& c = *st.h.pool.conns[i];
    if (co_await open_one_slow(c, st, i)) {
      ++st.h.open;
      continue;
    }
    ++st.h.errors;
    c.close();
  }
}

// Counts the stream only if its body ended properly, then closes the connection either way.
net::awaitable<void> slow_finisher(client_conn& c, body_decoder& body, std::uint64_t& ended, wait_group& wg) {
  group_member member(wg);
  exchange_result r;
  if (co_await read_reply_body(c, body, ignore_body(), no_stop, r) && body.done()) ++ended;
  c.close();
}

}  // namespace

// The input is inserted unescaped, so it must hold no quotes, backslashes or control characters.
// For "small" the body is 29 bytes, which is what Content-Length states.
std::string speech_request(const target& t, std::string_view input) {
  std::string body = R"({"input":")" + std::string(input) + R"(","voice":"a"})";
  return "POST " + t.path + " HTTP/1.1\r\nHost: " + t.host +
         "\r\nX-VQ-User-ID: 1\r\nX-VQ-USER-TICKET: " + t.ticket +
         "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Pending operations on the socket end with an error, which is how a watchdog gets stuck
// coroutines moving.
void client_conn::close() {
  boost::system::error_code ignored;
  sock.close(ignored);
  open = false;
  begin = end = 0;
}

void conn_pool::close_all() {
  for (auto& c : conns) c->close();
}

net::awaitable<std::uint64_t> open_pool(conn_pool& pool, const target& t, std::size_t n, std::size_t buffer) {
  auto ex = co_await net::this_coro::executor;
  // Held by pointer, so the references given to coroutines survive growth of the vector.
  for (std::size_t i = 0; i < n; ++i) pool.conns.push_back(std::make_unique<client_conn>(ex, buffer));
  std::string request = speech_request(t, "small");
  std::uint64_t errors = 0;
  wait_group wg(ex);
  watchdog dog(ex, open_limit, [&pool] { pool.close_all(); });
  for (auto& c : pool.conns) {
    // Added before the spawn, so the wait covers a coroutine that has not started yet.
    wg.add();
    spawn(ex, warm_up(*c, t, request, errors, wg));
  }
  co_await wg.wait();
  // Failed connections stay in the pool; send_request reconnects them on their next use.
  co_return errors;
}

// An empty result means the reply matches; otherwise the text says why not. Completeness and
// status are checked first, so an error page is not reported as differing bytes.
net::awaitable<std::optional<std::string>> check_small_reply(const target& t) {
  auto ex = co_await net::this_coro::executor;
  client_conn c(ex, 64 * 1024);
  std::string body;
  body_sink keep = [&body](std::string_view d, std::int64_t) { body.append(d); };
  watchdog dog(ex, open_limit, [&c] { c.close(); });
  exchange_result r = co_await exchange(c, t, speech_request(t, "small"), keep);
  c.close();
  if (!r.complete) co_return "no whole reply to a small request";
  if (r.status != 200) co_return "HTTP " + std::to_string(r.status) + " to a small request";
  if (body != payload_bytes(small_reply_size))
    co_return "its small reply (" + std::to_string(body.size()) + " B) differs from the model's bytes";
  co_return std::nullopt;
}

net::awaitable<small_round> run_small(conn_pool& pool, const target& t, small_limits lim) {
  auto ex = co_await net::this_coro::executor;
  small_round out;
  std::string request = speech_request(t, "small");
  std::int64_t start = now_ns();
  // The window is in milliseconds and the clock in nanoseconds: 2000 ms adds 2,000,000,000.
  small_state st{t, request, start + lim.window.count() * 1'000'000, lim.max_requests, out};
  wait_group wg(ex);
  watchdog dog(ex, lim.window + grace, [&] {
    // Set before the sockets close, so loops woken by the failure do not start another request.
    st.stopped = true;
    pool.close_all();
  });
  for (auto& c : pool.conns) {
    wg.add();
    spawn(ex, small_loop(*c, st, wg));
  }
  co_await wg.wait();
  // Taken after the last loop ends, so it includes requests that ran past the deadline.
  out.seconds = static_cast<double>(now_ns() - start) / 1e9;
  co_return out;
}

// Runs the two lookups in sequence on one connection and times the pair, from sending the first to
// the last read of the second.
net::awaitable<small_round> run_lookup_pairs(const target& lookups, const std::string& settings_request,
                                             const std::string& deployments_request, small_limits lim) {
  auto ex = co_await net::this_coro::executor;
  small_round out;
  client_conn c(ex, 64 * 1024);
  bool stopped = false;
  watchdog dog(ex, lim.window + grace, [&] {
    stopped = true;
    c.close();
  });
  std::int64_t start = now_ns(), deadline = start + lim.window.count() * 1'000'000;
  for (std::uint64_t i = 0; i < lim.max_requests && !stopped && now_ns() < deadline; ++i) {
    auto a = co_await exchange(c, lookups, settings_request, ignore_body());
    // Stays incomplete if the first lookup fails, so the single check below covers both.
    exchange_result b;
    if (a.complete && a.status == 200) b = co_await exchange(c, lookups, deployments_request, ignore_body());
    if (!b.complete || b.status != 200) {
      ++out.errors;
      if (!stopped) co_await sleep_for(10ms);
      continue;
    }
    ++out.ok;
    out.first_byte_ns.push_back(b.last_read - a.sent);
  }
  c.close();
  out.seconds = static_cast<double>(now_ns() - start) / 1e9;
  co_return out;
}

net::awaitable<stream_round> run_stream(conn_pool& pool, const target& t, stream_shape shape, int per_conn) {
  auto ex = co_await net::this_coro::executor;
  stream_round out;
  std::string request = speech_request(t, stream_input(shape));
  stream_state st{t, request, shape, per_conn, out};
  wait_group wg(ex);
  // A gap of 20 ms, 100 chunks and 3 streams per connection give 6 s, plus 10 s of grace.
  watchdog dog(ex, ms(static_cast<std::int64_t>(shape.gap_ms) * shape.count * per_conn) + grace, [&] {
    st.stopped = true;
    pool.close_all();
  });
  for (auto& c : pool.conns) {
    wg.add();
    spawn(ex, stream_loop(*c, st, wg));
  }
  co_await wg.wait();
  co_return out;
}

// Uses the first connection of the pool only; an empty pool yields an all-zero round.
net::awaitable<bulk_round> run_bulk(conn_pool& pool, const target& t, std::uint64_t bytes) {
  auto ex = co_await net::this_coro::executor;
  bulk_round out;
  if (pool.conns.empty()) co_return out;
  std::string request = speech_request(t, bulk_input(bytes));
  client_conn& c = *pool.conns.front();
  watchdog dog(ex, 3 * grace, [&c] { c.close(); });
  auto r = co_await exchange(c, t, request, ignore_body());
  if (whole_reply(r, bytes, t, out.errors)) {
    out.bytes = r.body_bytes;
    // Runs from sending the request to the last read, so the wait for the first byte is included.
    out.seconds = static_cast<double>(r.last_read - r.sent) / 1e9;
  }
  co_return out;
}

// Expects an empty hold: the openers index connections from 0, and bodies is sized to n to match.
net::awaitable<void> open_slow(slow_hold& h, const target& t, std::size_t n, std::size_t parallel) {
  auto ex = co_await net::this_coro::executor;
  for (std::size_t i = 0; i < n; ++i) h.pool.conns.push_back(std::make_unique<client_conn>(ex, slow_buffer));
  h.bodies.resize(n);
  std::string request = speech_request(t, "slow");
  slow_state st{h, t, request};
  wait_group wg(ex);
  watchdog dog(ex, 2 * open_limit, [&] {
    // Moves the index to the end first, so openers whose sockets are closed next find no more
    // work.
    st.next = n;
    h.pool.close_all();
  });
  for (std::size_t i = 0; i < std::min(parallel, n); ++i) {
    wg.add();
    spawn(ex, slow_opener(st, wg));
  }
  co_await wg.wait();
}

// The server has to end its slow streams for these reads to finish; otherwise they wait until the
// watchdog closes the pool after 15 s.
net::awaitable<std::uint64_t> finish_slow(slow_hold& h) {
  auto ex = co_await net::this_coro::executor;
  std::uint64_t ended = 0;
  wait_group wg(ex);
  watchdog dog(ex, open_limit, [&h] { h.pool.close_all(); });
  for (std::size_t i = 0; i < h.pool.conns.size(); ++i) {
    // Connections that failed to open have no decoder, and closed ones have nothing left to read.
    if (!h.bodies[i] || !h.pool.conns[i]->open) continue;
    wg.add();
    spawn(ex, slow_finisher(*h.pool.conns[i], *h.bodies[i], ended, wg));
  }
  co_await wg.wait();
  h.pool.close_all();
  co_return ended;
}

}  // namespace bench
