#include "server/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "base/asio_errors.hpp"
#include "base/log.hpp"
#include "http/byte_buffer.hpp"
#include "http/chunked.hpp"
#include "http/direct_io.hpp"

namespace httpd {

using asio_errors::nothrow;

using namespace http1;
namespace beast = boost::beast;
namespace {

constexpr std::size_t read_chunk = 4096;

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

bool status_has_body(int status) { return !(status < 200 || status == 204 || status == 304); }

// Fields that change how a message is framed, routed or authorised never travel as trailers.
bool allowed_trailer(std::string_view name) {
  static const char* banned[] = {"Authorization", "Cache-Control", "Connection", "Content-Encoding",
                                 "Content-Length", "Content-Range", "Content-Type", "Expect", "Host",
                                 "Keep-Alive", "Max-Forwards", "Pragma", "Proxy-Authenticate",
                                 "Proxy-Authorization", "Proxy-Connection", "Range", "Realm", "Te",
                                 "Trailer", "Transfer-Encoding", "Www-Authenticate"};
  for (const char* b : banned)
    if (name == b) return false;
  return name.substr(0, 3) != "If-";
}

bool temporary_accept_error(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case ECONNRESET: case EAGAIN: case EINTR: case ETIMEDOUT: case EPROTO:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Watches a finished request's socket for the client going away while the reply is produced.
struct gone_watch {
  bool active = true;
  net::cancellation_signal* signal = nullptr;
  bool* fired = nullptr;
};

}  // namespace

// What the listener and its connections share: the live connections, for stopping and for
// reclaiming descriptors.
struct server_state {
  server_state(tcp::acceptor& a, handler& h, limits l)
      : acceptor(a), handler_(h), lim(std::move(l)), room(a.get_executor()), drain_timer(a.get_executor()) {
    room.expires_at(std::chrono::steady_clock::time_point::max());
  }

  void add(connection* c);
  void remove(connection* c);
  // Closes the connection idle the longest; false when none is idle.
  bool reclaim_idle();
  void begin_stop();

  tcp::acceptor& acceptor;
  handler& handler_;
  const limits lim;
  std::list<connection*> live;
  std::uint64_t idle_clock = 0;
  std::size_t kept_idle = 0;  // connections idle between requests (the rest are busy or fresh)
  bool stopping = false;
  bool short_of_descriptors = false;  // accepting failed for want of descriptors; none freed since
  net::steady_timer room;             // cancelled whenever a connection ends
  net::steady_timer drain_timer;
};

class connection {
 public:
  connection(tcp::socket s, std::shared_ptr<server_state> server)
      : stream_(std::move(s)), handler_(server->handler_), lim_(server->lim), server_(std::move(server)) {
    server_->add(this);
  }
  ~connection() { server_->remove(this); }

  net::awaitable<void> run();

  // Waiting for a request with nothing of it received yet.
  bool idle() const { return idle_; }
  // A request has been answered on it: idle now means kept alive between requests.
  bool served_before() const { return served_before_; }
  bool counted_kept_idle() const { return counted_kept_idle_; }
  std::uint64_t idle_since() const { return idle_since_; }
  // Ends whatever the connection is doing: its socket stops working and the request's
  // cancellation fires, as when a client goes away.
  void end_now() {
    idle_ = false;
    gone_fired_ = true;
    gone_.emit(net::cancellation_type::terminal);
    error_code ignored;
    stream_.socket().cancel(ignored);
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
  std::list<connection*>::iterator registered;

  // Request side.
  request_head head_;
  net::awaitable<std::pair<error_code, std::size_t>> read_body(char* out, std::size_t cap);
  bool body_done_ = true;
  net::cancellation_signal gone_;
  bool gone_fired_ = false;

  // Reply side.
  fields reply_headers_;
  net::awaitable<error_code> send(int status, std::string_view body);
  net::awaitable<error_code> send_interim(int status, const fields& h);
  net::awaitable<error_code> send_head(int status, bool with_body);
  net::awaitable<error_code> write(const char* data, std::size_t n);
  net::awaitable<error_code> finish(const fields& trailers);
  void abort() {
    // A head held back for the first body bytes still goes out, as far as the socket takes it
    // now, so the client sees a reply cut short rather than none.
    if (!held_head_.empty() && !aborted_) http1::send_now(stream_.socket().native_handle(), net::buffer(held_head_));
    held_head_.clear();
    aborted_ = true;
    must_close_ = true;
  }
  bool head_sent_ = false;

 private:
  enum class framing { none, length, chunked, until_close };
  enum class head_result { ok, closed, too_large, bad_line };

  net::awaitable<head_result> read_head(std::chrono::steady_clock::time_point deadline, std::size_t& len);
  net::awaitable<bool> wait_next_request();
  void skip_blank_prefix();
  void start_request();
  net::awaitable<void> serve_options();
  net::awaitable<void> settle_body_before_head();
  void decide_connection(int status, bool known_length);
  std::string head_text(int status, framing f, std::optional<std::uint64_t> auto_length);
  net::awaitable<error_code> write_all(std::string_view a, std::string_view b = {});
  net::awaitable<void> write_refusal(int status);
  net::awaitable<void> linger_close();
  void start_gone_watch();
  void stop_gone_watch();

  beast::tcp_stream stream_;
  handler& handler_;
  const limits& lim_;
  byte_buffer buf_;
  std::size_t blank_skip_left_ = 0;  // CR/LF bytes tolerated after a POST body

  std::uint64_t body_left_ = 0;
  std::optional<chunked_decoder> chunks_;
  bool body_failed_ = false;
  bool continue_sent_ = false;
  std::shared_ptr<gone_watch> watch_;

  framing framing_ = framing::none;
  std::uint64_t declared_ = 0, written_ = 0;
  std::string held_head_;  // written with the first body bytes
  bool finished_ = false, aborted_ = false, must_close_ = false, keep_ = false;

  std::shared_ptr<server_state> server_;
  bool idle_ = false;
  bool served_before_ = false;
  std::uint64_t idle_since_ = 0;
  bool counted_kept_idle_ = false;
  void set_idle(bool idle) {
    if (idle && !idle_) idle_since_ = ++server_->idle_clock;
    if (bool kept = idle && served_before_; kept != counted_kept_idle_) {
      counted_kept_idle_ = kept;
      kept ? ++server_->kept_idle : --server_->kept_idle;
    }
    idle_ = idle;
  }
};

void server_state::add(connection* c) { c->registered = live.insert(live.end(), c); }

void server_state::remove(connection* c) {
  if (c->counted_kept_idle()) --kept_idle;
  live.erase(c->registered);
  short_of_descriptors = false;
  room.cancel();
}

bool server_state::reclaim_idle() {
  connection* oldest = nullptr;
  // A fresh connection is owed its first request, which may already wait unread in its socket.
  for (connection* c : live)
    if (c->idle() && c->served_before() && (!oldest || c->idle_since() < oldest->idle_since())) oldest = c;
  if (!oldest) return false;
  oldest->end_now();
  return true;
}

void server_state::begin_stop() {
  if (stopping) return;
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  room.cancel();
  for (connection* c : live)
    if (c->idle() && c->served_before()) c->end_now();
  drain_timer.expires_after(lim.drain);
  drain_timer.async_wait([this](error_code ec) {
    if (ec) return;
    for (connection* c : live) c->end_now();
  });
}

// ---- request -------------------------------------------------------------------------------

const request_head& request::head() const { return c_.head_; }

std::optional<std::uint64_t> request::content_length() const {
  if (c_.head_.chunked) return std::nullopt;
  return c_.head_.content_length;
}

net::awaitable<std::pair<error_code, std::size_t>> request::read_body(char* out, std::size_t cap) {
  return c_.read_body(out, cap);
}


net::cancellation_slot request::gone_slot() { return c_.gone_.slot(); }

const bool& request::gone_flag() const { return c_.gone_fired_; }

// ---- reply ---------------------------------------------------------------------------------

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

// ---- reading -------------------------------------------------------------------------------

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
  stream_.expires_never();
  skip_blank_prefix();
  bool wait = buf_.size() == 0;
  while (buf_.size() < 4) {
    if (wait) {
      if (server_->stopping) co_return false;
      buf_.release_if_empty();
      set_idle(true);
      auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_read, nothrow);
      set_idle(false);
      if (ec) co_return false;
    }
    auto space = buf_.prepare(read_chunk);
    auto [ec, n] = http1::receive_now(stream_.socket().native_handle(), space.data(), space.size());
    wait = http1::would_block(ec) || (!ec && n > 0 && n < space.size());
    if (http1::would_block(ec)) continue;
    if (ec || n == 0) co_return false;
    buf_.commit(n);
    skip_blank_prefix();
  }
  co_return true;
}

net::awaitable<connection::head_result> connection::read_head(std::chrono::steady_clock::time_point deadline,
                                                              std::size_t& len) {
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
    stream_.expires_at(deadline);
    set_idle(buf_.size() == 0);  // a fresh connection that has sent nothing yet
    auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(read_chunk), nothrow);
    set_idle(false);
    if (ec) co_return head_result::closed;
    buf_.commit(n);
    skip_blank_prefix();
  }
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

void connection::start_gone_watch() {
  if (watch_) return;
  watch_ = std::make_shared<gone_watch>();
  watch_->signal = &gone_;
  watch_->fired = &gone_fired_;
  int fd = stream_.socket().native_handle();
  stream_.socket().async_wait(tcp::socket::wait_read, [st = watch_, fd](error_code ec) {
    if (!st->active) return;
    bool gone = static_cast<bool>(ec);
    if (!gone) {
      char b;
      ssize_t r = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      gone = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    // Bytes of a pipelined request are not a departure; stop watching either way.
    st->active = false;
    if (gone) {
      *st->fired = true;
      st->signal->emit(net::cancellation_type::terminal);
    }
  });
}

void connection::stop_gone_watch() {
  if (watch_) watch_->active = false;
  watch_.reset();
}

// ---- writing -------------------------------------------------------------------------------

net::awaitable<error_code> connection::write_all(std::string_view a, std::string_view b) {
  std::array<net::const_buffer, 2> bufs{net::buffer(a), net::buffer(b)};
  // Writes have no time limit, so they go to the socket directly.
  auto ec = co_await http1::write_fully(stream_.socket().native_handle(), stream_.socket(), bufs);
  if (ec) {
    must_close_ = true;
    aborted_ = true;
  }
  co_return ec;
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

void connection::decide_connection(int status, bool known_length) {
  if (const std::string* c = find_field(reply_headers_, "Connection"); c && has_token(*c, "close"))
    must_close_ = true;
  if (server_->stopping) must_close_ = true;
  std::erase_if(reply_headers_, [](const field& f) { return f.name == "Connection"; });
  if (head_.http11())
    keep_ = !head_.close_requested && !must_close_;
  else
    keep_ = !head_.close_requested && !must_close_ && (known_length || !status_has_body(status));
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
  bool with_body = status_has_body(status);
  std::erase_if(reply_headers_, [](const field& f) { return f.name == "Content-Length"; });
  decide_connection(status, true);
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
  if (status_has_body(status) && head_.method != "HEAD") {
    const std::string* cl = find_field(reply_headers_, "Content-Length");
    std::uint64_t n = 0;
    if (cl && !cl->empty() && std::from_chars(cl->data(), cl->data() + cl->size(), n).ptr == cl->data() + cl->size()) {
      f = framing::length;
      declared_ = n;
    } else {
      std::erase_if(reply_headers_, [](const field& x) { return x.name == "Content-Length"; });
      f = head_.http11() ? framing::chunked : framing::until_close;
    }
  }
  decide_connection(status, f != framing::until_close);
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
  auto ec = co_await http1::write_fully(stream_.socket().native_handle(), stream_.socket(), bufs);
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

// ---- the connection loop -------------------------------------------------------------------

void connection::start_request() {
  reply_headers_.clear();
  head_sent_ = finished_ = aborted_ = false;
  held_head_.clear();
  framing_ = framing::none;
  declared_ = written_ = 0;
  keep_ = false;
  continue_sent_ = false;
  body_failed_ = false;
  gone_fired_ = false;
  body_left_ = head_.chunked ? 0 : head_.content_length;
  body_done_ = !head_.has_body();
  if (head_.chunked)
    chunks_.emplace(lim_.max_head_bytes);
  else
    chunks_.reset();
  gone_.slot().clear();
}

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
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(lim_.close_linger);
  static char discard[4096];
  for (;;) {
    auto [ec, n] = co_await stream_.async_read_some(net::buffer(discard), nothrow);
    if (ec) break;
  }
  stream_.close();
}

net::awaitable<void> connection::serve_options() {
  static char discard[4096];
  std::size_t total = 0;
  while (!body_done_ && total <= lim_.options_body_limit) {
    auto [ec, n] = co_await read_body(discard, sizeof discard);
    if (ec) break;
    total += n;
  }
  if (!body_done_) must_close_ = true;
  co_await send(200, {});
}

net::awaitable<void> connection::run() {
  error_code ignored;
  stream_.socket().set_option(tcp::no_delay(true), ignored);
  auto deadline = std::chrono::steady_clock::now() + lim_.header_timeout;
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
    stream_.expires_never();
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
      if (body_done_) start_gone_watch();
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
    if (!body_done_) must_close_ = true;
    if (aborted_) {
      stream_.close();
      co_return;
    }
    if (must_close_ || server_->stopping) co_return co_await linger_close();
    served_before_ = true;
    blank_skip_left_ = head_.method == "POST" ? 4 : 0;
    // An idle connection keeps nothing of the request it served.
    head_ = request_head{};
    reply_headers_ = fields{};
    if (!co_await wait_next_request()) co_return;
    deadline = std::chrono::steady_clock::now() + lim_.header_timeout;
  }
}

// ---- listening -----------------------------------------------------------------------------

std::string endpoint_text(const tcp::endpoint& e) {
  std::string address = e.address().to_string();
  if (e.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(e.port());
}

std::optional<tcp::acceptor> open_listener(net::io_context& io, const tcp::endpoint& where, error_code& ec) {
  tcp::acceptor a(io);
  a.open(where.protocol(), ec);
  if (ec) return std::nullopt;
  a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec && where.protocol() == tcp::v6()) a.set_option(net::ip::v6_only(false), ec);
  if (!ec) a.bind(where, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<tcp::acceptor> adopt_listener(net::io_context& io, int fd, error_code& ec) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    ec = error_code(errno, boost::system::system_category());
    return std::nullopt;
  }
  tcp::acceptor a(io);
  a.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) return std::nullopt;
  return a;
}

namespace {
// Owns the connection for as long as it runs.
net::awaitable<void> run_connection(std::unique_ptr<connection> c) { co_await c->run(); }

// Temporary accept failures come in floods when descriptors run out: one line a second at most,
// saying how many it stands for.
class accept_error_log {
 public:
  void note(const error_code& ec, std::chrono::milliseconds retry) {
    ++unlogged_;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::seconds(1)) return;
    std::string count = unlogged_ > 1 ? " (" + std::to_string(unlogged_) + " since the last line)" : "";
    logx::line("http: accept error: " + ec.message() + "; retrying in " + std::to_string(retry.count()) + "ms" + count);
    last_ = now;
    unlogged_ = 0;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
  std::size_t unlogged_ = 0;
};

void connection_ended(std::exception_ptr e) {
  if (e) logx::line("http: connection ended by an internal error");
}

bool out_of_descriptors(const error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}
}  // namespace

server::server(tcp::acceptor& acceptor, handler& h, limits lim)
    : s_(std::make_shared<server_state>(acceptor, h, std::move(lim))) {}

server::~server() {
  // Connections still running keep the state alive; the drain timer must not outlive its use.
  s_->drain_timer.cancel();
}

std::size_t server::open_connections() const { return s_->live.size(); }

std::size_t server::stop() {
  std::size_t open = s_->live.size();
  s_->begin_stop();
  return open;
}

net::awaitable<error_code> server::run() {
  auto ex = co_await net::this_coro::executor;
  std::shared_ptr<server_state> st = s_;
  const limits& lim = st->lim;
  auto delay = lim.accept_retry_first;
  accept_error_log errors;
  // Each connection that is not idle between requests has, or will soon have, an outbound
  // connection of its own: the budget counts at least one for it before the request opens it.
  auto in_use = [&] {
    std::size_t busy = st->live.size() - st->kept_idle;
    std::size_t elsewhere = lim.descriptors_elsewhere ? lim.descriptors_elsewhere() : 0;
    return st->live.size() + std::max(elsewhere, busy);
  };
  while (!st->stopping) {
    if (in_use() >= lim.max_connections && !st->reclaim_idle()) {
      // Every connection is busy: the next one waits in the backlog until one ends, or until the
      // requests' outbound connections have given descriptors back.
      st->room.expires_after(lim.budget_recheck);
      co_await st->room.async_wait(nothrow);
      continue;
    }
    auto [ec, sock] = co_await st->acceptor.async_accept(nothrow);
    if (st->stopping) {
      // Accepted before the stop closed the listener: its client is owed an answer.
      if (!ec) net::co_spawn(ex, run_connection(std::make_unique<connection>(std::move(sock), st)), connection_ended);
      break;
    }
    if (ec) {
      if (!temporary_accept_error(ec)) co_return ec;
      if (out_of_descriptors(ec)) {
        st->short_of_descriptors = true;
        st->reclaim_idle();
      }
      errors.note(ec, delay);
      net::steady_timer t(ex, delay);
      co_await t.async_wait(nothrow);
      delay = std::min(delay * 2, lim.accept_retry_max);
      continue;
    }
    // While descriptors are still short, a lucky accept does not reset the back-off.
    if (!st->short_of_descriptors) delay = lim.accept_retry_first;
    net::co_spawn(ex, run_connection(std::make_unique<connection>(std::move(sock), st)), connection_ended);
  }
  while (!st->live.empty()) {
    st->room.expires_at(std::chrono::steady_clock::time_point::max());
    co_await st->room.async_wait(nothrow);
  }
  st->drain_timer.cancel();
  co_return error_code{};
}

net::awaitable<error_code> serve(tcp::acceptor& acceptor, handler& h, limits lim) {
  server s(acceptor, h, std::move(lim));
  co_return co_await s.run();
}

}  // namespace httpd
