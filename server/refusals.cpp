// The replies the layer makes without its handler: refusals of a request it will not serve, each
// followed by a lingering close, and "OPTIONS *".
#include "server/connection.hpp"

namespace httpd {
using namespace http1;

net::awaitable<void> connection::write_refusal(int status) {
  must_close_ = true;
  if (status == 417) {
    keep_ = false;
    co_await write_all(head_text(417, framing::none, 0));
    co_return;
  }
  std::string body = std::to_string(status) + " " + reason_phrase(status);
  std::string h = "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  append_header_line(h, "Date", current_http_date());
  append_header_line(h, "Content-Length", std::to_string(body.size()));
  h.append("Connection: close\r\n\r\n");
  co_await write_all(h, body);
}

// After a refusal, shut the sending side and give the client a moment to read the reply before
// the socket closes, so unread input does not turn the close into a reset.
net::awaitable<void> connection::linger_close() {
  if (socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_WR);
  const io::time_point until = io::clock::now() + lim_.close_linger;
  static char discard[4096];
  for (;;) {
    auto [ec, n] = co_await receive(net::buffer(discard), until);
    if (ec) break;
  }
  socket_.close();
}

net::awaitable<void> connection::serve_options() {
  static char discard[4096];
  std::size_t total = 0;
  while (!body_.done() && total <= lim_.options_body_limit) {
    auto [ec, n] = co_await read_body(discard, sizeof discard);
    if (ec) break;
    total += n;
  }
  if (!body_.done()) must_close_ = true;
  co_await send(200, {});
}

}  // namespace httpd
