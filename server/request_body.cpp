// The request body as the handler reads it, with "100 Continue" sent when the client waits for
// it, and what becomes of a body still unread when the reply starts.
#include <boost/beast/http/error.hpp>
#include <cstring>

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

net::awaitable<std::pair<error_code, std::size_t>> connection::read_body(char* out, std::size_t cap) {
  using result = std::pair<error_code, std::size_t>;
  if (body_done_ || cap == 0) co_return result{};
  if (body_failed_) co_return result{net::error::make_error_code(net::error::broken_pipe), 0};
  if (head_.expect_continue && !continue_sent_) {
    continue_sent_ = true;
    if (auto ec = co_await write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
      body_failed_ = true;
      co_return result{ec, 0};
    }
  }
  auto fail = [&](error_code ec) {
    body_failed_ = true;
    must_close_ = true;
    return result{ec, 0};
  };
  if (!chunks_) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, body_left_));
    std::size_t n = 0;
    if (buf_.size() > 0) {
      n = std::min(want, buf_.size());
      std::memcpy(out, buf_.view().data(), n);
      buf_.consume(n);
      buf_.release_if_empty();  // the rest is read straight into the caller's buffer
    } else {
      // Nothing buffered: read straight into the caller's buffer.
      auto [ec, got] = co_await stream_.socket().async_read_some(net::buffer(out, want), nothrow);
      if (ec) co_return fail(ec == net::error::eof ? beast::http::error::partial_message : ec);
      n = got;
    }
    body_left_ -= n;
    if (body_left_ == 0) {
      body_done_ = true;
      start_gone_watch();
    }
    co_return result{error_code{}, n};
  }
  for (;;) {
    auto step = chunks_->decode(buf_.view(), out, cap);
    buf_.consume(step.consumed);
    if (step.error) co_return fail(beast::http::error::bad_chunk);
    if (chunks_->done()) {
      body_done_ = true;
      buf_.release_if_empty();
      start_gone_watch();
    }
    if (step.produced > 0 || body_done_) co_return result{error_code{}, step.produced};
    auto [ec, got] = co_await stream_.socket().async_read_some(buf_.prepare(read_chunk), nothrow);
    if (ec) co_return fail(ec == net::error::eof ? beast::http::error::partial_message : ec);
    buf_.commit(got);
  }
}

// A body left unread when the reply starts is drained if it is small; a large one, or one the
// client only sends after "100 Continue", closes the connection instead.
net::awaitable<void> connection::settle_body_before_head() {
  if (body_done_ || must_close_) co_return;
  if (body_failed_ || (head_.expect_continue && !continue_sent_) ||
      (!head_.chunked && body_left_ >= lim_.unread_body_limit)) {
    must_close_ = true;
    co_return;
  }
  static char discard[16384];  // contents never read, so every connection may share it
  std::size_t total = 0;
  while (!body_done_) {
    auto [ec, n] = co_await read_body(discard, sizeof discard);
    total += n;
    if (ec || total > lim_.unread_body_limit) {
      must_close_ = true;
      co_return;
    }
  }
}

}  // namespace httpd
