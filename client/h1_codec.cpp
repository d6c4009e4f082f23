#include "client/h1_codec.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <array>
#include <cstring>

#include "base/asio_errors.hpp"
#include "client/pool.hpp"
#include "client/request_headers.hpp"
#include "io/would_block.hpp"

namespace outbound {

using asio_errors::make_error;

namespace bhttp = boost::beast::http;

namespace {
constexpr std::size_t read_chunk = 16 * 1024;
constexpr std::size_t max_chunk_trailers = 64 * 1024;
constexpr std::size_t small_buffer = 4096;     // a buffer larger than this is not kept while empty
// A reply body goes straight into the reader's buffer (the relay's, mostly), chunks decoded in place.
constexpr http1::body_reading reply_body_reading{.max_trailer_bytes = max_chunk_trailers, .keep_trailers = true,
                                                 .in_place = true, .line_read = read_chunk,
                                                 .kept_buffer = small_buffer};

}  // namespace

net::awaitable<error_code> send_body(connection& c, const request& req, bool chunked, std::string_view head) {
  if (!req.stream) {
    std::array<net::const_buffer, 2> whole{net::buffer(head), net::buffer(req.body.data(), req.body.size())};
    co_return co_await c.write_all(whole);
  }
  std::unique_ptr<char[]> buf(new char[body_piece]);  // not zero-filled: every byte read is written
  for (;;) {
    auto [ec, n] = co_await req.stream->read(buf.get(), body_piece);
    if (ec) co_return ec;
    // The head goes out with the first piece (or the end) of the body: one write, not two.
    std::string_view prefix = head;
    head = {};
    if (!chunked) {
      if (n == 0) {
        if (prefix.empty()) co_return error_code{};
        co_return co_await c.write_all(net::buffer(prefix));
      }
      std::array<net::const_buffer, 2> parts{net::buffer(prefix), net::buffer(buf.get(), n)};
      if (auto wec = co_await c.write_all(parts)) co_return wec;
      continue;
    }
    if (n == 0) {
      std::array<net::const_buffer, 2> parts{net::buffer(prefix), net::buffer(http1::last_chunk_alone)};
      co_return co_await c.write_all(parts);
    }
    const http1::chunk_size_line line(n);
    std::array<net::const_buffer, 4> parts{net::buffer(prefix), net::buffer(line.text()), net::buffer(buf.get(), n),
                                           net::buffer(http1::chunk_end)};
    if (auto wec = co_await c.write_all(parts)) co_return wec;
  }
}

net::awaitable<codec_reply> h1_exchange(std::unique_ptr<connection> conn, pool* home, const request& req,
                                        const weburl::parsed_url& u, const std::optional<proxy_choice>& proxy,
                                        const profile& p, std::optional<clock::time_point> deadline,
                                        std::shared_ptr<bool> armed) {
  auto fail = [&](error_code ec, bool retryable = false) {
    *armed = false;
    codec_reply failed;
    failed.error = conn->cancelled ? make_error(net::error::operation_aborted) : ec;
    failed.retryable = retryable;
    return failed;
  };
  bool replayable = conn->reused && !req.stream && req.body.empty() && (req.method == "GET" || req.method == "HEAD");
  head_plan plan = plan_head(req, u, proxy, p);
  if (deadline) conn->expires_at(*deadline);
  else conn->expires_never();
  if (auto ec = co_await send_body(*conn, req, plan.chunked_body, plan.text)) {
    // A request held in memory failed in its one write, before the server could have used it.
    co_return fail(ec, replayable && !conn->cancelled);
  }

  if (p.reply_head_timeout) conn->expires_at(earliest(deadline, *p.reply_head_timeout));
  std::size_t allowance = p.max_reply_head;
  reply_head head;
  for (;;) {
    if (auto ec = co_await read_head(*conn, allowance, head))
      co_return fail(ec, replayable && allowance == p.max_reply_head && conn->in.size() == 0 && !conn->cancelled &&
                             ec != boost::beast::error::timeout);
    if (head.status < 100 || head.status == 101 || head.status >= 200) break;
    if (req.on_interim) co_await req.on_interim(head.status, head.headers);
  }

  auto frame = reply_framing(head, req.method);
  if (!frame.ok) co_return fail(bhttp::error::bad_transfer_encoding);
  if (broken_redirect(head, p)) co_return fail(bhttp::error::bad_value);

  const std::string* req_conn = http1::find_field(req.headers, "Connection");
  // After a 101 the connection speaks another protocol: it never carries another request.
  bool keep = !closes_connection(head) && frame.kind != framing::until_close && head.status != 101 &&
              !(req_conn && http1::has_token(*req_conn, "close"));
  codec_reply out;
  out.has_body = frame.kind != framing::none;
  out.head = std::move(head);
  out.body = std::make_unique<h1_body>(std::move(conn), home, frame, keep, deadline, std::move(armed));
  co_return out;
}

h1_body::h1_body(std::unique_ptr<connection> c, pool* home, body_framing frame, bool keep,
                 std::optional<clock::time_point> dl, std::shared_ptr<bool> armed_by)
    : conn(std::move(c)), home_(home), body_(frame.kind, frame.length, reply_body_reading), deadline(dl), keep_(keep) {
  armed = std::move(armed_by);
  if (body_.done()) finish();
}

// The stream's expiry holds for every later operation, so it is set once for the body.
void h1_body::arm() {
  if (expiry_set_) return;
  expiry_set_ = true;
  if (deadline)
    conn->expires_at(*deadline);
  else
    conn->expires_never();
}

// The body has been read to its end: the connection serves another exchange if it may.
void h1_body::finish() {
  done_ = true;
  disarm();
  trailers_ = body_.trailers();
  if (keep_ && conn && !conn->cancelled) {  // the pool refuses one holding input
    conn->expires_never();
    home_->put(std::move(conn));
  }
  conn.reset();
}

std::pair<error_code, std::size_t> h1_body::fail(error_code ec) {
  disarm();
  conn.reset();
  done_ = true;
  failed_ = ec;
  return {ec, 0};
}

net::awaitable<std::pair<error_code, std::size_t>> h1_body::read_some(char* out, std::size_t cap) {
  return read(out, cap, true);
}

net::awaitable<std::pair<error_code, std::size_t>> h1_body::read_ready(char* out, std::size_t cap) {
  return read(out, cap, false);
}

// The connection as the body reader sees it. Without `may_wait` only what is there now is
// taken: a plain socket is read by its readiness, and would_block says nothing is there
// yet. A TLS connection is read through its stream once its engine holds input or the socket was
// reported readable.
struct h1_body::source {
  h1_body& body;
  bool may_wait;

  http1::byte_buffer& input() { return body.conn->in; }
  std::optional<http1::body_reader::result> receive_now(net::mutable_buffer b) {
    if (may_wait) return std::nullopt;
    connection& c = *body.conn;
    if (c.plain()) return c.receive_now(b);
    // What the connection's own buffer held was taken before this read.
    if (!body.readable_ && !c.tls_holds_input())
      return http1::body_reader::result{make_error(net::error::would_block), 0};
    return std::nullopt;
  }
  net::awaitable<http1::body_reader::result> receive(net::mutable_buffer b) {
    body.readable_ = false;
    return body.conn->read_some(b, !body.deadline);
  }
};

net::awaitable<std::pair<error_code, std::size_t>> h1_body::read(char* out, std::size_t cap, bool may_wait) {
  using result = std::pair<error_code, std::size_t>;
  if (failed_) co_return result{failed_, 0};
  if (done_) co_return result{};
  if (conn->cancelled) co_return fail(make_error(net::error::operation_aborted));
  line_pending_ = false;
  arm();
  source src{*this, may_wait};
  result got = co_await body_.read(src, out, cap);
  if (io::would_block(got.first)) {
    // What the connection's buffer keeps now is the start of a framing line.
    line_pending_ = conn->in.size() > 0;
    co_return got;
  }
  if (got.first) co_return fail(got.first);
  if (body_.done()) {
    if (body_.kind() == framing::until_close) keep_ = false;
    finish();
  }
  co_return got;
}

net::awaitable<error_code> h1_body::wait_readable() {
  if (done_ || failed_) co_return error_code{};
  if ((conn->in.size() > 0 && !line_pending_) || conn->tls_holds_input()) co_return error_code{};
  // The small buffer kept between reads of a busy body goes too: a waiting stream holds none.
  conn->in.release_if_empty();
  auto ec = co_await conn->wait_readable();
  if (conn->cancelled) co_return make_error(net::error::operation_aborted);
  readable_ = !ec;
  co_return ec;
}

}  // namespace outbound
