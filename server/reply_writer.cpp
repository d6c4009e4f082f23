// The reply writer: the reply head (Date, framing, whether the connection is kept), whole replies,
// interim ones, and streamed bodies chunked or counted as they go out.
#include <algorithm>
#include <array>
#include <ctime>

#include <boost/beast/core/error.hpp>

#include "http/chunked.hpp"
#include "http/framing.hpp"
#include "http/hop_by_hop.hpp"
#include "server/connection.hpp"

namespace httpd {

using namespace http1;

namespace {

// Fields that change how a message is framed, routed or authorised never travel as trailers,
// nor do those about the connection.
bool allowed_trailer(std::string_view name) {
  static const char* banned[] = {"Authorization", "Cache-Control", "Content-Encoding", "Content-Length",
                                 "Content-Range", "Content-Type", "Expect", "Host", "Max-Forwards", "Pragma",
                                 "Range", "Realm", "Www-Authenticate"};
  for (const char* b : banned)
    if (name == b) return false;
  return !is_hop_by_hop(name) && name.substr(0, 3) != "If-";
}

}  // namespace

// Cached "Date" value: formatting it once a second is plenty.
const std::string& current_http_date() {
  static std::time_t cached_at = 0;
  static std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    cached_at = now;
    cached = http_date(now);
  }
  return cached;
}

fields& reply::headers() { return c_.reply_headers_; }

void reply::set(std::string_view name, std::string value) {
  std::string key = canonical_name(name);
  std::erase_if(c_.reply_headers_, [&](const field& f) { return f.name == key; });
  c_.reply_headers_.push_back({std::move(key), std::move(value)});
}

net::awaitable<error_code> reply::send(int status, std::string_view body) { return c_.send(status, body); }
net::awaitable<error_code> reply::send_interim(int status, const fields& h) { return c_.send_interim(status, h); }
net::awaitable<error_code> reply::send_head(int status, bool with_body) { return c_.send_head(status, with_body); }
net::awaitable<error_code> reply::write(const char* data, std::size_t n) { return c_.write(data, n); }
net::awaitable<error_code> reply::finish(const fields& trailers) { return c_.finish(trailers); }
void reply::abort() { c_.abort(); }

// A client that reads nothing for the send limit fails the write: the handler stops instead of
// holding what it relays (a model's stream, its connection) for as long as the client stays.
net::awaitable<error_code> connection::send_all(std::span<const net::const_buffer> bufs) {
  auto ec = co_await socket_.write_all(bufs, lim_.send_timeout);
  if (ec == net::error::timed_out) ec = boost::beast::error::timeout;
  co_return ec;
}

net::awaitable<error_code> connection::write_all(std::string_view a, std::string_view b) {
  std::array<net::const_buffer, 2> bufs{net::buffer(a), net::buffer(b)};
  auto ec = co_await send_all(bufs);
  if (ec) {
    must_close_ = true;
    aborted_ = true;
  }
  co_return ec;
}

// An HTTP/1.0 client learns where a body without a length ends only from the connection's end.
void connection::decide_connection(bool delimited) {
  if (const std::string* c = find_field(reply_headers_, "Connection"); c && has_token(*c, "close"))
    must_close_ = true;
  if (server_->stopping) must_close_ = true;
  std::erase_if(reply_headers_, [](const field& f) { return f.name == "Connection"; });
  if (head_.http11())
    keep_ = !head_.close_requested && !must_close_;
  else
    keep_ = !head_.close_requested && !must_close_ && delimited;
  if (!keep_) must_close_ = true;
}

std::string connection::head_text(int status, framing f, std::optional<std::uint64_t> auto_length) {
  std::string h;
  h.reserve(256);
  h.append(head_.http11() ? "HTTP/1.1 " : "HTTP/1.0 ");
  h.append(std::to_string(status));
  h.push_back(' ');
  h.append(reason_phrase(status));
  h.append("\r\n");
  std::stable_sort(reply_headers_.begin(), reply_headers_.end(),
                   [](const field& a, const field& b) { return a.name < b.name; });
  bool has_date = false;
  for (const auto& x : reply_headers_) {
    if (!status_has_body(status) && (x.name == "Content-Length" || x.name == "Transfer-Encoding")) continue;
    if (x.name == "Transfer-Encoding") continue;  // framing is the layer's
    has_date |= x.name == "Date";
    append_header_line(h, x.name, x.value);
  }
  if (!has_date) append_header_line(h, "Date", current_http_date());
  if (auto_length) append_header_line(h, "Content-Length", std::to_string(*auto_length));
  if (head_.http11() && !keep_) h.append("Connection: close\r\n");
  if (!head_.http11() && keep_) h.append("Connection: keep-alive\r\n");
  if (f == framing::chunked) h.append("Transfer-Encoding: chunked\r\n");
  h.append("\r\n");
  return h;
}

net::awaitable<error_code> connection::send(int status, std::string_view body) {
  co_await settle_body_before_head();
  // A status below 100 is none the protocol has: nothing frames a body for it.
  bool with_body = status >= 100 && status_has_body(status);
  std::erase_if(reply_headers_, [](const field& f) { return f.name == "Content-Length"; });
  decide_connection(true);
  std::string h = head_text(status, framing::none,
                            with_body ? std::optional<std::uint64_t>(body.size()) : std::nullopt);
  head_sent_ = finished_ = true;
  if (!with_body || head_.method == "HEAD") body = {};
  co_return co_await write_all(h, body);
}

net::awaitable<error_code> connection::send_interim(int status, const fields& extra) {
  // 101 would switch protocols: it is a final reply, never an interim one.
  if (status < 100 || status > 199 || status == 101) co_return net::error::make_error_code(net::error::invalid_argument);
  if (!head_.http11() || head_sent_) co_return error_code{};
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  fields sorted = extra;
  std::stable_sort(sorted.begin(), sorted.end(), [](const field& a, const field& b) { return a.name < b.name; });
  for (const auto& x : sorted)
    if (x.name != "Content-Length" && x.name != "Transfer-Encoding") append_header_line(h, x.name, x.value);
  h.append("\r\n");
  co_return co_await write_all(h);
}

net::awaitable<error_code> connection::send_head(int status, bool with_body) {
  if (status < 100 || status > 999) {
    abort();
    co_return net::error::make_error_code(net::error::invalid_argument);
  }
  co_await settle_body_before_head();
  framing f = framing::none;
  if (reply_has_body(head_.method, status)) {
    const std::string* cl = find_field(reply_headers_, "Content-Length");
    if (auto n = cl ? parse_content_length(*cl) : std::nullopt) {
      f = framing::length;
      declared_ = *n;
    } else {
      std::erase_if(reply_headers_, [](const field& x) { return x.name == "Content-Length"; });
      f = head_.http11() ? framing::chunked : framing::until_close;
    }
  }
  decide_connection(f != framing::until_close);
  framing_ = f;
  written_ = 0;
  head_sent_ = true;
  std::string text = head_text(status, f, std::nullopt);
  reply_headers_ = fields{};  // written: a long reply need not keep them
  if (with_body && f != framing::none) {
    held_head_ = std::move(text);
    co_return error_code{};
  }
  co_return co_await write_all(text);
}

net::awaitable<error_code> connection::write(const char* data, std::size_t n) {
  if (aborted_) co_return net::error::make_error_code(net::error::broken_pipe);
  if (n == 0 || framing_ == framing::none) co_return error_code{};
  if (framing_ == framing::length && written_ + n > declared_) {
    abort();
    co_return net::error::make_error_code(net::error::message_size);
  }
  written_ += n;
  // A held head goes out in the same write as these first body bytes.
  std::string head = std::move(held_head_);
  held_head_.clear();
  if (framing_ != framing::chunked) co_return co_await write_all(head, {data, n});
  const chunk_size_line size_line(n);
  std::array<net::const_buffer, 4> bufs{net::buffer(head), net::buffer(size_line.text()), net::buffer(data, n),
                                        net::buffer(chunk_end)};
  auto ec = co_await send_all(bufs);
  if (ec) abort();
  co_return ec;
}

net::awaitable<error_code> connection::finish(const fields& trailers) {
  if (finished_ || aborted_) co_return error_code{};
  finished_ = true;
  if (framing_ == framing::length && written_ < declared_) {
    // The client sees a short body; the connection cannot carry another reply.
    abort();
    co_return net::error::make_error_code(net::error::message_size);
  }
  std::string head = std::move(held_head_);
  held_head_.clear();
  if (framing_ != framing::chunked) {
    if (head.empty()) co_return error_code{};
    co_return co_await write_all(head);
  }
  std::string tail = last_chunk(trailers, allowed_trailer);
  co_return co_await write_all(head, tail);
}

}  // namespace httpd
