/*
 * Answers speech requests with canned replies over HTTP/1.1, plain or through TLS, and passes
 * connections that negotiated h2 to serve_h2. On an HTTP/1.1 connection, one coroutine reads a
 * request, turns its input text into a reply kind and writes that reply before it reads the next.
 * It ends when a read or write fails or the client gives up keep-alive. Payloads come from one
 * shared pattern. Slow streams all wait on a single timer, which works as a gate: cancelling it
 * wakes them together.
 */
#include "model.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "h2_model.hpp"

namespace bench {

namespace {

constexpr std::size_t bulk_block = 256 * 1024;
// Larger stream chunks are refused by choose_reply. The pattern is at least this long, so a chunk
// is never shorter than the size in its header.
constexpr std::size_t max_chunk = 1024 * 1024;
// Bounds the hold: if release_slow() is not called, the armed gate expires and the streams end by
// themselves.
constexpr auto slow_hold_limit = 180s;

const char* const chunked_head =
    "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nTransfer-Encoding: chunked\r\n\r\n";

// Bytes that look like nothing in particular, so no layer can shortcut them.
const std::string& pattern() {
  // Built once, on first use, and kept until exit, so views into it stay valid across suspended
  // writes.
  static const std::string p = [] {
    std::string s(std::max(bulk_block, max_chunk), '\0');
    // The seed must not be zero, because xorshift would then yield only zeros. Being fixed, it
    // gives the same bytes in every process.
    std::uint32_t x = 2463534242u;
    for (char& c : s) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return s;
  }();
  return p;
}

std::string length_head(const char* status, const char* type, std::uint64_t length) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

const std::string& small_reply() {
  // Head and body are joined so that one write sends both.
  static const std::string r = length_head("200 OK", "audio/wav", small_reply_size) +
                               pattern().substr(0, small_reply_size);
  return r;
}

std::string refusal(const char* status) {
  return length_head(status, "text/plain", std::strlen(status)) + status;
}

// Parses colon-separated numbers: "stream:4096:5:40" with prefix "stream:" gives 4096, 5 and 40. A
// wrong prefix, a non-digit or an overflowing number gives an empty list, which then fails the
// caller's size check.
std::vector<std::uint64_t> numbers_after(std::string_view input, std::string_view prefix) {
  std::vector<std::uint64_t> out;
  if (input.substr(0, prefix.size()) != prefix) return out;
  input.remove_prefix(prefix.size());
  while (!input.empty()) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(input.data(), input.data() + input.size(), v);
    if (ec != std::errc()) return {};
    out.push_back(v);
    input.remove_prefix(static_cast<std::size_t>(p - input.data()));
    if (!input.empty() && input.front() != ':') return {};
    if (!input.empty()) input.remove_prefix(1);
  }
  return out;
}

// A chunk ready to send: the stamp goes in at offset `stamp_at` just before each write.
struct chunk_frame {
  std::string bytes;
  std::size_t stamp_at = 0;
};

// For 4,096 bytes the header is "1000\r\n", so stamp_at is 6 and the whole frame is 6 + 4,096 + 2
// = 4,104 bytes.
chunk_frame make_chunk(std::size_t size) {
  char hex[32];
  auto [end, ec] = std::to_chars(hex, hex + sizeof hex, size, 16);
  chunk_frame f;
  f.bytes.assign(hex, end);
  f.bytes += "\r\n";
  f.stamp_at = f.bytes.size();
  f.bytes += pattern().substr(0, size);
  f.bytes += "\r\n";
  return f;
}

// The 2 is the CRLF after the data, which the stamp must not overwrite.
void stamp(chunk_frame& f) { stamp_chunk(f.bytes.data() + f.stamp_at, f.bytes.size() - f.stamp_at - 2); }

}  // namespace

void stamp_chunk(char* chunk, std::size_t size) {
  std::int64_t t = now_ns();
  unsigned char b[stamp_size];
  // Shifting, rather than copying the integer, gives little-endian order on any host.
  for (std::size_t i = 0; i < stamp_size; ++i) b[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(t) >> (8 * i));
  std::memcpy(chunk, b, std::min(stamp_size, size));
}

std::string_view payload_bytes(std::size_t n) { return std::string_view(pattern()).substr(0, n); }

reply_choice choose_reply(std::string_view input) {
  reply_choice c;
  if (input == "small") c.what = reply_choice::small;
  else if (input == "slow") c.what = reply_choice::slow;
  else if (auto n = numbers_after(input, "bulk:"); n.size() == 1) {
    c.what = reply_choice::bulk;
    c.bytes = n[0];
  } else if (auto m = numbers_after(input, "stream:");
             m.size() == 3 && m[0] >= stamp_size && m[0] <= max_chunk && m[1] <= 10'000 && m[2] <= 100'000) {
    // The limits checked above leave room for the stamp, keep the chunk within the pattern and
    // make the casts to int lossless.
    c.what = reply_choice::stream;
    c.shape = stream_shape{static_cast<std::size_t>(m[0]), static_cast<int>(m[1]), static_cast<int>(m[2])};
  }
  return c;
}

std::string stream_input(const stream_shape& s) {
  return "stream:" + std::to_string(s.chunk) + ":" + std::to_string(s.gap_ms) + ":" + std::to_string(s.count);
}

std::string bulk_input(std::uint64_t bytes) { return "bulk:" + std::to_string(bytes); }

// With the expiry at the far end of time, waits on a gate that was never armed last until
// release_slow().
model_server::model_server(net::io_context& ctx, net::ssl::context* tls)
    : ctx_(ctx), tls_(tls), acceptor_(ctx), slow_gate_(ctx, net::steady_timer::time_point::max()) {}

std::optional<std::string> model_server::listen(const tcp::endpoint& at) { return listen_on(acceptor_, at); }

void model_server::start() { spawn(ctx_.get_executor(), accept_loop()); }

// Setting an expiry also cancels the waits already pending, so arm the gate before opening the
// streams it should hold.
void model_server::arm_slow_gate() { slow_gate_.expires_after(slow_hold_limit); }

// Wakes the current waiters but leaves the expiry alone, so a slow stream that arrives later still
// waits.
void model_server::release_slow() { slow_gate_.cancel(); }

net::awaitable<void> model_server::accept_loop() {
  return accept_each(acceptor_, tally_.connections, [this](tcp::socket s) {
    return tls_ ? serve_tls(std::move(s)) : serve(std::move(s));
  });
}

// Awaits instead of returning the inner coroutine: serve_http1 holds a reference to the socket,
// which lives in this frame.
net::awaitable<void> model_server::serve(tcp::socket s) { co_await serve_http1(s); }

net::awaitable<void> model_server::serve_tls(tcp::socket s) {
  auto t = std::make_unique<tls_stream>(std::move(s), *tls_);
  auto [ec] = co_await t->async_handshake(net::ssl::stream_base::server, tok);
  if (ec) co_return;
  if (chosen_alpn(*t) == "h2") {
    ++tally_.h2_connections;
    co_await serve_h2(std::move(t), h2_model_context{tally_, slow_gate_});
    co_return;
  }
  co_await serve_http1(*t);
}

template <class Stream>
net::awaitable<void> model_server::serve_http1(Stream& s) {
  // Declared outside the loop so that bytes left over from one read are there for the next
  // request.
  std::string pending;
  for (;;) {
    auto req = co_await read_request(s, pending);
    if (!req) co_return;
    ++tally_.requests;
    if (!co_await answer(s, *req) || !req->head.keep_alive) co_return;
  }
}

template <class Stream>
net::awaitable<bool> model_server::answer(Stream& s, const request_in& r) {
  // A refusal still returns the result of its write, so a keep-alive connection survives a 404 or
  // 400.
  if (r.head.method != "POST" || r.head.target != speech_path) {
    ++tally_.refused;
    co_return co_await write_all(s, refusal("404 Not Found"));
  }
  reply_choice c = choose_reply(json_input(r.body));
  switch (c.what) {
    case reply_choice::small: co_return co_await write_all(s, small_reply());
    case reply_choice::slow: co_return co_await slow(s);
    case reply_choice::bulk: co_return co_await bulk(s, c.bytes);
    case reply_choice::stream: co_return co_await stream(s, c.shape);
    case reply_choice::unknown: break;
  }
  ++tally_.refused;
  co_return co_await write_all(s, refusal("400 Bad Request"));
}

template <class Stream>
net::awaitable<bool> model_server::stream(Stream& s, stream_shape shape) {
  if (!co_await write_all(s, chunked_head)) co_return false;
  // One frame serves the whole stream; only its stamp changes between writes.
  chunk_frame frame = make_chunk(shape.chunk);
  net::steady_timer gap(ctx_);
  auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < shape.count; ++i) {
    if (i > 0) {
      // A fixed schedule from the first chunk, so a late wake-up does not push every later chunk.
      gap.expires_at(first + std::chrono::milliseconds(static_cast<std::int64_t>(shape.gap_ms) * i));
      co_await gap.async_wait(tok);
    }
    stamp(frame);
    if (!co_await write_all(s, frame.bytes)) co_return false;
  }
  co_return co_await write_all(s, "0\r\n\r\n");
}

template <class Stream>
net::awaitable<bool> model_server::bulk(Stream& s, std::uint64_t bytes) {
  if (!co_await write_all(s, length_head("200 OK", "audio/wav", bytes))) co_return false;
  std::string_view block(pattern().data(), bulk_block);
  while (bytes > 0) {
    // The last block may be short: 600,000 bytes go out as 262,144, 262,144 and 75,712.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, bulk_block));
    if (!co_await write_all(s, block.substr(0, n))) co_return false;
    bytes -= n;
  }
  co_return true;
}

template <class Stream>
net::awaitable<bool> model_server::slow(Stream& s) {
  if (!co_await write_all(s, chunked_head)) co_return false;
  chunk_frame frame = make_chunk(slow_chunk_size);
  stamp(frame);
  if (!co_await write_all(s, frame.bytes)) co_return false;
  // The wait's result is ignored on purpose: release and expiry both lead to the closing chunk, so
  // the client sees a complete reply.
  co_await slow_gate_.async_wait(tok);
  co_return co_await write_all(s, "0\r\n\r\n");
}

}  // namespace bench
