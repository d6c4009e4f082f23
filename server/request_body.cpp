// The request body as the handler reads it, with "100 Continue" sent when the client waits for
// it, and what becomes of a body still unread when the reply starts.
#include <boost/beast/core/error.hpp>

#include "server/connection.hpp"

namespace httpd {

const request_head& request::head() const { return c_.head_; }

std::optional<std::uint64_t> request::content_length() const {
  if (c_.head_.chunked) return std::nullopt;
  return c_.head_.content_length;
}

net::awaitable<std::pair<error_code, std::size_t>> request::read_body(char* out, std::size_t cap) {
  return c_.read_body(out, cap);
}

// The discard buffers below are shared by every connection, so chunks are decoded out of the
// connection's own buffer, never in place.
void connection::start_body() {
  http1::body_reading how{.max_trailer_bytes = lim_.max_head_bytes, .line_read = read_chunk};
  body_ = http1::body_reader(head_.chunked ? http1::framing::chunked : http1::framing::length, head_.content_length,
                             how);
  continue_sent_ = false;
  body_failed_ = false;
  body_idle_ = lim_.body_timeout;
  body_until_.reset();
}

// A client that stops sending its body fails the read once the limit passes, on the socket
// itself: the connection can still carry the reply.
net::awaitable<std::pair<error_code, std::size_t>> connection::receive_body(net::mutable_buffer b) {
  auto now = io::clock::now();
  auto limit = now + body_idle_;
  if (body_until_ && *body_until_ < limit) limit = *body_until_;
  if (limit <= now) co_return std::pair{error_code(boost::beast::error::timeout), std::size_t{0}};
  auto [ec, n] = co_await receive(b, limit);
  if (ec == net::error::timed_out) ec = boost::beast::error::timeout;
  co_return std::pair{ec, n};
}

struct connection::body_source {
  connection& c;
  http1::byte_buffer& input() { return c.buf_; }
  std::optional<http1::body_reader::result> receive_now(net::mutable_buffer) { return std::nullopt; }
  auto receive(net::mutable_buffer b) { return c.receive_body(b); }
};

// No request runs on a connection discarding a body before a refusal: the descriptor budget
// counts it once, not as a request that will open a connection of its own.
void connection::set_discarding(bool on) {
  if (on == discarding_) return;
  discarding_ = on;
  on ? ++server_->discarding : --server_->discarding;
}

net::awaitable<std::pair<error_code, std::size_t>> connection::read_body(char* out, std::size_t cap) {
  using result = std::pair<error_code, std::size_t>;
  if (body_.done() || cap == 0) co_return result{};
  if (body_failed_) co_return result{net::error::make_error_code(net::error::broken_pipe), 0};
  if (head_.expect_continue && !continue_sent_) {
    continue_sent_ = true;
    if (auto ec = co_await write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
      body_failed_ = true;
      co_return result{ec, 0};
    }
  }
  body_source source{*this};
  result got = co_await body_.read(source, out, cap);
  if (got.first) {
    body_failed_ = true;
    must_close_ = true;
  } else if (body_.done()) {
    start_gone_watch();
  }
  co_return got;
}

// A body left unread when the reply starts is drained if it is small and keeps coming; a large
// one, one the client only sends after "100 Continue", or one that stalls past the discard
// limits closes the connection instead.
net::awaitable<void> connection::settle_body_before_head() {
  if (body_.done() || must_close_) co_return;
  if (body_failed_ || (head_.expect_continue && !continue_sent_) ||
      (body_.kind() == http1::framing::length && body_.left() >= lim_.unread_body_limit)) {
    must_close_ = true;
    co_return;
  }
  body_idle_ = std::min(body_idle_, lim_.discard_idle);
  body_until_ = io::clock::now() + lim_.discard_total;
  set_discarding(true);
  static char discard[16384];  // contents never read, so every connection may share it
  std::size_t total = 0;
  while (!body_.done()) {
    auto [ec, n] = co_await read_body(discard, sizeof discard);
    total += n;
    if (ec || total > lim_.unread_body_limit) {
      must_close_ = true;
      break;
    }
  }
  set_discarding(false);
}

}  // namespace httpd
