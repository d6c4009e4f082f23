// The connection loop: one request head at a time, read within its deadline, handed to the
// handler, then the wait for the next request on a kept connection.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/connection.hpp"

namespace httpd {

void connection::skip_blank_prefix() {
  if (buf_.size() > 0 && buf_.view()[0] != '\r' && buf_.view()[0] != '\n') blank_skip_left_ = 0;
  while (blank_skip_left_ > 0 && buf_.size() > 0 && (buf_.view()[0] == '\r' || buf_.view()[0] == '\n')) {
    buf_.consume(1);
    --blank_skip_left_;
  }
}

// Between requests the connection waits without a limit, holding no buffer, until at least four
// bytes of the next request are there; only then does the head deadline start. The bytes are
// taken off the socket directly once it is readable, without another pass through the loop.
net::awaitable<bool> connection::wait_next_request() {
  skip_blank_prefix();
  bool wait = buf_.size() == 0;
  while (buf_.size() < 4) {
    if (wait) {
      if (server_->stopping) co_return false;
      buf_.release_if_empty();
      set_idle(true);
      auto [ec] = co_await socket_.async_readable(io::no_deadline, net::as_tuple(net::use_awaitable));
      set_idle(false);
      if (ec) co_return false;
    }
    auto space = buf_.prepare(read_chunk);
    error_code ec;
    const std::size_t n = socket_.receive_now({static_cast<std::byte*>(space.data()), space.size()}, ec);
    wait = ec == net::error::would_block;
    if (wait) continue;
    if (ec || n == 0) co_return false;
    buf_.commit(n);
    skip_blank_prefix();
  }
  co_return true;
}

net::awaitable<connection::head_result> connection::read_head(io::time_point deadline, std::size_t& len) {
  std::size_t scan = 0;
  bool line_checked = false;
  for (;;) {
    std::string_view seen = buf_.view().substr(0, lim_.max_head_bytes);
    if ((len = find_head_end(seen, scan)) != 0) co_return head_result::ok;
    if (!line_checked && scan > 0) {
      // The request line is complete: refuse garbage without waiting for the rest of the head.
      std::string_view line = seen.substr(0, seen.find('\n'));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!request_line_ok(line)) co_return head_result::bad_line;
      line_checked = true;
    }
    if (buf_.size() >= lim_.max_head_bytes) co_return head_result::too_large;
    set_idle(buf_.size() == 0);  // a fresh connection that has sent nothing yet
    auto [ec, n] = co_await receive(buf_.prepare(read_chunk), deadline);
    set_idle(false);
    if (ec) co_return head_result::closed;
    buf_.commit(n);
    skip_blank_prefix();
  }
}

void connection::start_request() {
  reply_headers_.clear();
  head_sent_ = finished_ = aborted_ = false;
  held_head_.clear();
  framing_ = http1::framing::none;
  declared_ = written_ = 0;
  keep_ = false;
  start_body();
  gone_fired_ = false;
  gone_.slot().clear();
}

net::awaitable<void> connection::run() {
  const int fd = socket_.native_handle(), on = 1;
  int idle = static_cast<int>(lim_.keepalive_idle.count()), interval = static_cast<int>(lim_.keepalive_interval.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  auto deadline = io::clock::now() + lim_.header_timeout;
  for (;;) {
    std::size_t head_len = 0;
    switch (co_await read_head(deadline, head_len)) {
      case head_result::ok: break;
      case head_result::closed: co_return;
      case head_result::too_large:
        co_await write_refusal(431);
        co_return co_await linger_close();
      case head_result::bad_line:
        co_await write_refusal(400);
        co_return co_await linger_close();
    }
    head_refusal refused = parse_head(buf_.view().substr(0, head_len), head_);
    buf_.consume(head_len);
    if (refused.status != 0) {
      co_await write_refusal(refused.status);
      co_return co_await linger_close();
    }
    must_close_ = false;
    buf_.release_if_empty();  // a long reply should not pin the head's buffer
    start_request();
    if (head_.options_star) {
      co_await serve_options();
    } else {
      if (body_.done()) start_gone_watch();
      request req(*this);
      reply rep(*this);
      co_await handler_.ServeHTTP(rep, req);
      // A handler that wrote nothing gets an empty 200; one that gave up gets no reply at all.
      if (aborted_) {
      } else if (!head_sent_) {
        co_await send(200, {});
      } else if (!finished_) {
        co_await finish({});
      }
    }
    stop_gone_watch();
    if (!body_.done()) must_close_ = true;
    if (aborted_) {
      socket_.close();
      co_return;
    }
    if (must_close_ || server_->stopping) co_return co_await linger_close();
    served_before_ = true;
    blank_skip_left_ = head_.method == "POST" ? 4 : 0;
    // An idle connection keeps nothing of the request it served.
    head_ = request_head{};
    reply_headers_ = fields{};
    if (!co_await wait_next_request()) co_return;
    deadline = io::clock::now() + lim_.header_timeout;
  }
}

}  // namespace httpd
