// The request body as the handler reads it, with "100 Continue" sent when the client waits for
// it, and what becomes of a body still unread when the reply starts.
#include "base/asio_errors.hpp"
#include "server/connection.hpp"

namespace httpd {

using asio_errors::nothrow;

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
}

// The body has no time limit of its own: reads wait on the socket itself.
struct connection::body_source {
  connection& c;
  http1::byte_buffer& input() { return c.buf_; }
  std::optional<http1::body_reader::result> receive_now(net::mutable_buffer) { return std::nullopt; }
  auto receive(net::mutable_buffer b) { return c.stream_.socket().async_read_some(b, nothrow); }
};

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

// A body left unread when the reply starts is drained if it is small; a large one, or one the
// client only sends after "100 Continue", closes the connection instead.
net::awaitable<void> connection::settle_body_before_head() {
  if (body_.done() || must_close_) co_return;
  if (body_failed_ || (head_.expect_continue && !continue_sent_) ||
      (body_.kind() == http1::framing::length && body_.left() >= lim_.unread_body_limit)) {
    must_close_ = true;
    co_return;
  }
  static char discard[16384];  // contents never read, so every connection may share it
  std::size_t total = 0;
  while (!body_.done()) {
    auto [ec, n] = co_await read_body(discard, sizeof discard);
    total += n;
    if (ec || total > lim_.unread_body_limit) {
      must_close_ = true;
      co_return;
    }
  }
}

}  // namespace httpd
