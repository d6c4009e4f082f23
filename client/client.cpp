#include "client/client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <variant>
#include <vector>

#include "client/gunzip.hpp"
#include "http/byte_buffer.hpp"
#include "http/chunked.hpp"
#include "url/ip.hpp"
#include "url/url.hpp"

namespace outbound {

namespace beast = boost::beast;
namespace ssl = net::ssl;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using clock = std::chrono::steady_clock;

namespace {
constexpr auto nothrow = net::as_tuple(net::use_awaitable);
constexpr std::size_t read_chunk = 16 * 1024;
constexpr std::size_t max_chunk_trailers = 64 * 1024;
constexpr std::size_t small_buffer = 4096;
constexpr std::size_t head_read = 4096;
constexpr std::size_t body_piece = 32 * 1024;  // request bodies are sent in pieces of at most this  // reply heads are small; body bytes are read elsewhere  // a buffer larger than this is not kept while empty

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

error_code make_error(net::error::basic_errors e) { return net::error::make_error_code(e); }
}  // namespace

profile lookup_profile() {
  profile p;
  p.total_timeout = 10s;
  p.use_proxies = true;
  p.user_agent = std::string(default_user_agent);
  return p;
}

profile model_profile() {
  profile p;
  p.reply_head_timeout = 120s;
  return p;
}

// ---- connections and the pool --------------------------------------------------------------

class connection {
 public:
  explicit connection(net::any_io_executor ex) : stream(std::in_place_type<beast::tcp_stream>, ex), idle_timer(ex) {}

  beast::tcp_stream& tcp() {
    if (auto* t = std::get_if<beast::tcp_stream>(&stream)) return *t;
    return std::get<beast::ssl_stream<beast::tcp_stream>>(stream).next_layer();
  }

  // `untimed`: no expiry applies, so a plain connection is read on its socket directly.
  net::awaitable<std::pair<error_code, std::size_t>> read_some(net::mutable_buffer b, bool untimed = false) {
    if (auto* t = std::get_if<beast::tcp_stream>(&stream)) {
      if (untimed) {
        auto [ec, n] = co_await t->socket().async_read_some(b, nothrow);
        co_return std::pair{ec, n};
      }
      auto [ec, n] = co_await t->async_read_some(b, nothrow);
      co_return std::pair{ec, n};
    }
    auto [ec, n] = co_await std::get<1>(stream).async_read_some(b, nothrow);
    co_return std::pair{ec, n};
  }

  template <class Buffers>
  net::awaitable<error_code> write(const Buffers& b) {
    if (auto* t = std::get_if<beast::tcp_stream>(&stream)) {
      auto [ec, n] = co_await net::async_write(*t, b, nothrow);
      co_return ec;
    }
    auto [ec, n] = co_await net::async_write(std::get<1>(stream), b, nothrow);
    co_return ec;
  }

  // Aborts whatever the connection is waiting for; the exchange then fails.
  void cancel() {
    cancelled = true;
    error_code ignored;
    tcp().socket().cancel(ignored);
  }

  std::variant<beast::tcp_stream, beast::ssl_stream<beast::tcp_stream>> stream;
  http1::byte_buffer in;
  std::string key;
  net::steady_timer idle_timer;
  std::uint64_t idle_id = 0;
  bool reused = false;
  bool cancelled = false;
};

class pool {
 public:
  explicit pool(const profile& p) : p_(p) {}

  std::unique_ptr<connection> take(const std::string& key) {
    auto it = idle_.find(key);
    while (it != idle_.end() && !it->second.empty()) {
      auto c = std::move(it->second.back().conn);
      it->second.pop_back();
      --total_;
      error_code ignored;
      c->idle_timer.cancel();
      c->tcp().socket().cancel(ignored);
      if (still_open(*c)) {
        c->reused = true;
        return c;
      }
    }
    return nullptr;
  }

  void put(std::unique_ptr<connection> c) {
    auto& list = idle_[c->key];
    if (list.size() >= p_.max_idle_per_host) return;  // closed on return
    std::uint64_t id = c->idle_id = ++next_id_;
    std::weak_ptr<bool> alive = alive_;
    // A server that closes an idle connection, or sends anything on it, makes it unusable.
    c->tcp().socket().async_wait(tcp::socket::wait_read, [this, alive, id](error_code) {
      if (alive.lock()) drop(id);
    });
    c->idle_timer.expires_after(p_.idle_timeout);
    c->idle_timer.async_wait([this, alive, id](error_code ec) {
      if (!ec && alive.lock()) drop(id);
    });
    c->cancelled = false;
    list.push_back({std::move(c), clock::now()});
    if (++total_ > p_.max_idle_total) drop_oldest();
  }

  std::size_t idle_count() const { return total_; }

 private:
  struct entry {
    std::unique_ptr<connection> conn;
    clock::time_point since;
  };

  static bool still_open(connection& c) {
    char b;
    ssize_t r = ::recv(c.tcp().socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void drop(std::uint64_t id) {
    for (auto& [key, list] : idle_)
      for (auto it = list.begin(); it != list.end(); ++it)
        if (it->conn->idle_id == id) {
          list.erase(it);
          --total_;
          return;
        }
  }

  void drop_oldest() {
    std::vector<entry>* oldest_list = nullptr;
    std::size_t oldest_index = 0;
    for (auto& [key, list] : idle_)
      for (std::size_t i = 0; i < list.size(); ++i)
        if (!oldest_list || list[i].since < (*oldest_list)[oldest_index].since) {
          oldest_list = &list;
          oldest_index = i;
        }
    if (oldest_list) {
      oldest_list->erase(oldest_list->begin() + static_cast<std::ptrdiff_t>(oldest_index));
      --total_;
    }
  }

  const profile& p_;
  std::map<std::string, std::vector<entry>> idle_;
  std::size_t total_ = 0;
  std::uint64_t next_id_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// ---- the reply -----------------------------------------------------------------------------

struct reply::state {
  reply_head head;
  std::unique_ptr<connection> conn;
  pool* home = nullptr;
  framing kind = framing::none;
  std::uint64_t left = 0;
  std::optional<http1::chunked_decoder> chunks;
  std::unique_ptr<gunzip> gz;
  std::unique_ptr<char[]> zin;  // compressed bytes not yet decoded
  std::size_t zin_len = 0, zin_pos = 0;
  bool zout_full = false;  // the last decode filled the caller's buffer: more output may be pending
  std::optional<clock::time_point> deadline;
  // Cleared when this reply no longer needs cancelling. The slot itself is left alone: by then it
  // may hold a later exchange's handler.
  std::shared_ptr<bool> armed;
  bool keep = false;
  bool done = false;
  fields trailers;

  ~state() { release_cancel(); }

  void release_cancel() {
    if (armed) *armed = false;
  }

  // The stream's expiry holds for every later operation, so it is set once for the body.
  void arm() {
    if (expiry_set) return;
    expiry_set = true;
    if (deadline)
      conn->tcp().expires_at(*deadline);
    else
      conn->tcp().expires_never();
  }
  bool expiry_set = false;

  // The body has been read to its end: the connection serves another exchange if it may.
  void finish() {
    done = true;
    release_cancel();
    if (chunks) trailers = chunks->trailers();
    if (keep && conn && conn->in.size() == 0 && !conn->cancelled) {
      conn->tcp().expires_never();
      home->put(std::move(conn));
    }
    conn.reset();
  }

  std::pair<error_code, std::size_t> fail(error_code ec) {
    release_cancel();
    conn.reset();
    done = true;
    failed = ec;
    return {ec, 0};
  }

  error_code failed;

  net::awaitable<std::pair<error_code, std::size_t>> raw_read(char* out, std::size_t cap);
  net::awaitable<std::pair<error_code, std::size_t>> decoded_read(char* out, std::size_t cap);
};

net::awaitable<std::pair<error_code, std::size_t>> reply::state::raw_read(char* out, std::size_t cap) {
  using result = std::pair<error_code, std::size_t>;
  if (failed) co_return result{failed, 0};
  if (done) co_return result{};
  if (conn->cancelled) co_return fail(make_error(net::error::operation_aborted));
  arm();
  switch (kind) {
    case framing::none:
      finish();
      co_return result{};
    case framing::length:
    case framing::until_close: {
      std::size_t want = kind == framing::length ? static_cast<std::size_t>(std::min<std::uint64_t>(cap, left)) : cap;
      std::size_t n;
      if (conn->in.size() > 0) {
        n = std::min(want, conn->in.size());
        std::memcpy(out, conn->in.view().data(), n);
        conn->in.consume(n);
        if (conn->in.capacity() > small_buffer) conn->in.release_if_empty();
      } else {
        // Nothing buffered: read straight into the caller's buffer.
        auto [ec, got] = co_await conn->read_some(net::buffer(out, want), !deadline);
        if (ec == net::error::eof && kind == framing::until_close) {
          keep = false;
          finish();
          co_return result{};
        }
        if (ec) co_return fail(ec == net::error::eof ? bhttp::error::partial_message : ec);
        n = got;
      }
      if (kind == framing::length) {
        left -= n;
        if (left == 0) finish();
      }
      co_return result{error_code{}, n};
    }
    case framing::chunked:
      for (;;) {
        // Bytes that arrived with the head are decoded from the connection's buffer first.
        if (conn->in.size() > 0) {
          auto step = chunks->decode(conn->in.view(), out, cap);
          conn->in.consume(step.consumed);
          if (conn->in.capacity() > small_buffer) conn->in.release_if_empty();
          if (step.error) co_return fail(bhttp::error::bad_chunk);
          if (chunks->done()) finish();
          if (step.produced > 0 || done) co_return result{error_code{}, step.produced};
        }
        // What is left is at most an unfinished framing line. It goes in front of the caller's
        // buffer, the socket is read straight in behind it, and the chunk is decoded in place.
        std::size_t kept = conn->in.size();
        if (kept * 2 >= cap) {
          // A long framing line for a small caller buffer: gather it in the connection's buffer.
          auto space = conn->in.prepare(read_chunk);
          auto [ec, got] = co_await conn->read_some(space);
          if (ec) co_return fail(ec == net::error::eof ? bhttp::error::partial_message : ec);
          conn->in.commit(got);
          continue;
        }
        if (kept > 0) std::memcpy(out, conn->in.view().data(), kept);
        conn->in.consume(kept);
        if (conn->in.capacity() > small_buffer) conn->in.release_if_empty();
        auto [ec, got] = co_await conn->read_some(net::buffer(out + kept, cap - kept), !deadline);
        if (ec) co_return fail(ec == net::error::eof ? bhttp::error::partial_message : ec);
        std::size_t total = kept + got;
        auto step = chunks->decode(std::string_view(out, total), out, cap);
        if (step.error) co_return fail(bhttp::error::bad_chunk);
        if (step.consumed < total) {
          auto space = conn->in.prepare(total - step.consumed);
          std::memcpy(space.data(), out + step.consumed, total - step.consumed);
          conn->in.commit(total - step.consumed);
        }
        if (chunks->done()) finish();
        if (step.produced > 0 || done) co_return result{error_code{}, step.produced};
      }
  }
  co_return result{};
}

net::awaitable<std::pair<error_code, std::size_t>> reply::state::decoded_read(char* out, std::size_t cap) {
  using result = std::pair<error_code, std::size_t>;
  for (;;) {
    if ((zin_pos < zin_len || zout_full) && !gz->ended()) {
      auto step = gz->decode(std::string_view(zin.get() + zin_pos, zin_len - zin_pos), out, cap);
      zin_pos += step.consumed;
      zout_full = step.produced == cap;
      if (step.error) co_return fail(bhttp::error::bad_chunk);
      if (step.produced > 0) co_return result{error_code{}, step.produced};
    }
    if (!zin) zin.reset(new char[read_chunk]);
    zin_pos = 0;
    auto [ec, n] = co_await raw_read(zin.get(), read_chunk);
    zin_len = n;
    if (ec) co_return result{ec, 0};
    if (n == 0) {
      // The body ended: the gzip stream must have ended with it.
      if (!gz->ended()) co_return fail(bhttp::error::partial_message);
      co_return result{};
    }
  }
}

reply::reply(std::unique_ptr<state> s) : s_(std::move(s)) {}
reply::reply(reply&&) noexcept = default;
reply& reply::operator=(reply&&) noexcept = default;
reply::~reply() = default;

int reply::status() const { return s_->head.status; }
const std::string& reply::reason() const { return s_->head.reason; }
const fields& reply::headers() const { return s_->head.headers; }
fields reply::take_headers() { return std::move(s_->head.headers); }
const fields& reply::trailers() const { return s_->trailers; }
bool reply::complete() const { return s_->done && !s_->failed; }

namespace {

// Bytes a TLS connection already took off its socket: decrypted ones waiting in the current
// record, records received but not yet processed, and ciphertext still in the memory BIO the
// stream feeds the TLS engine through. Any of them makes a read return without the socket ever
// becoming readable again, so waiting on the socket alone could wait forever.
bool tls_holds_input(SSL* ssl) {
  return SSL_pending(ssl) > 0 || SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

}  // namespace

net::awaitable<error_code> reply::wait_readable() {
  auto& st = *s_;
  if (st.done || st.failed || st.conn->in.size() > 0) co_return error_code{};
  // The gunzip stage may hold compressed input, or output it had no room for last time.
  if (st.gz && (st.zin_pos < st.zin_len || st.zout_full)) co_return error_code{};
  if (auto* tls = std::get_if<beast::ssl_stream<beast::tcp_stream>>(&st.conn->stream))
    if (tls_holds_input(tls->native_handle())) co_return error_code{};
  auto [ec] = co_await st.conn->tcp().socket().async_wait(net::socket_base::wait_read, nothrow);
  if (st.conn->cancelled) co_return make_error(net::error::operation_aborted);
  co_return ec;
}

net::awaitable<std::pair<error_code, std::size_t>> reply::read_some(char* out, std::size_t cap) {
  if (cap == 0) co_return std::pair<error_code, std::size_t>{};
  if (s_->gz) co_return co_await s_->decoded_read(out, cap);
  co_return co_await s_->raw_read(out, cap);
}

// ---- sending -------------------------------------------------------------------------------

namespace {

bool valid_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool valid_request(const request& req, const std::optional<weburl::parsed_url>& url) {
  if (!http1::is_token(req.method) || !url || (url->scheme != "http" && url->scheme != "https") ||
      url->hostname.empty())
    return false;
  for (const auto& f : req.headers)
    if (!http1::is_token(f.name) || !valid_value(f.value)) return false;
  return true;
}

std::string default_port(const weburl::parsed_url& u) {
  if (!u.port.empty()) return u.port;
  return u.scheme == "https" ? "443" : "80";
}

// The Host header: the host as written, without an IPv6 zone.
std::string host_header(const weburl::parsed_url& u) {
  std::string h = u.host;
  auto pct = h.find('%');
  if (pct != std::string::npos && !h.empty() && h.front() == '[') {
    auto close = h.find(']', pct);
    if (close != std::string::npos) h.erase(pct, close - pct);
  }
  return h;
}

bool method_without_body_gets_length(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

struct head_plan {
  std::string text;
  bool gzip_requested = false;
  bool chunked_body = false;
};

head_plan plan_head(const request& req, const weburl::parsed_url& u, const std::optional<proxy_choice>& proxy,
                    const profile& p) {
  head_plan plan;
  std::string& h = plan.text;
  h.reserve(512);
  std::string target = weburl::written_path(u);
  if (!u.query.empty()) target += "?" + u.query;
  if (proxy && !proxy->tunnel) target = u.scheme + "://" + host_header(u) + target;
  h += req.method + " " + target + " HTTP/1.1\r\n";
  http1::append_header_line(h, "Host", host_header(u));
  const std::string* ua = http1::find_field(req.headers, "User-Agent");
  if (ua == nullptr && !p.user_agent.empty()) http1::append_header_line(h, "User-Agent", p.user_agent);
  else if (ua != nullptr && !ua->empty()) http1::append_header_line(h, "User-Agent", *ua);
  std::optional<std::uint64_t> length = req.stream ? req.stream->length() : std::optional<std::uint64_t>(req.body.size());
  if (!length) {
    plan.chunked_body = true;
  } else if (*length > 0 || method_without_body_gets_length(req.method)) {
    http1::append_header_line(h, "Content-Length", std::to_string(*length));
  }
  if (plan.chunked_body) h += "Transfer-Encoding: chunked\r\n";
  if (proxy && !proxy->tunnel && proxy->authorization)
    http1::append_header_line(h, "Proxy-Authorization", *proxy->authorization);
  fields sorted = req.headers;
  for (auto& f : sorted) f.name = http1::canonical_name(f.name);  // names go out in canonical form
  std::stable_sort(sorted.begin(), sorted.end(), [](const field& a, const field& b) { return a.name < b.name; });
  for (const auto& f : sorted) {
    if (f.name == "Host" || f.name == "User-Agent" || f.name == "Content-Length" || f.name == "Transfer-Encoding" ||
        f.name == "Trailer")
      continue;
    http1::append_header_line(h, f.name, f.value);
  }
  const std::string* ae = http1::find_field(req.headers, "Accept-Encoding");
  const std::string* range = http1::find_field(req.headers, "Range");
  if ((ae == nullptr || ae->empty()) && (range == nullptr || range->empty()) && req.method != "HEAD") {
    plan.gzip_requested = true;
    h += "Accept-Encoding: gzip\r\n";
  }
  h += "\r\n";
  return plan;
}

clock::time_point earliest(std::optional<clock::time_point> deadline, std::chrono::milliseconds limit) {
  auto t = clock::now() + limit;
  return deadline && *deadline < t ? *deadline : t;
}

void set_keepalive(tcp::socket& s, const profile& p) {
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(net::socket_base::keep_alive(true), ignored);
  int idle = static_cast<int>(p.keepalive_idle.count()), interval = static_cast<int>(p.keepalive_interval.count()),
      count = 9;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Reads one reply head into `out`, leaving what follows it in the connection's buffer.
net::awaitable<error_code> read_head(connection& c, std::size_t& allowance, reply_head& out) {
  std::size_t scan = 0;
  for (;;) {
    std::string_view seen = c.in.view().substr(0, allowance);
    if (std::size_t len = http1::find_head_end(seen, scan)) {
      bool ok = parse_reply_head(seen.substr(0, len), out);
      c.in.consume(len);
      allowance -= len;
      co_return ok ? error_code{} : bhttp::error::bad_status;
    }
    if (c.in.size() >= allowance) co_return bhttp::error::header_limit;
    auto [ec, n] = co_await c.read_some(c.in.prepare(head_read));
    if (ec) co_return ec;
    c.in.commit(n);
  }
}

}  // namespace

client::client(net::any_io_executor ex, profile p, const proxy_config* proxies)
    : ex_(std::move(ex)),
      profile_(std::move(p)),
      proxies_(proxies),
      tls_(std::make_unique<ssl::context>(ssl::context::tls_client)),
      pool_(std::make_unique<pool>(profile_)) {
  error_code ignored;
  tls_->set_default_verify_paths(ignored);
  tls_->set_verify_mode(ssl::verify_peer, ignored);
}

client::~client() = default;

net::awaitable<exchange_result> client::send(const request& req, cancel_binding cancel) {
  bool retryable = false;
  auto r = co_await attempt(req, cancel, true, retryable);
  // A pooled connection the server had already closed: try once more on a fresh one when the
  // request can be repeated without harm.
  if (!r && retryable) r = co_await attempt(req, cancel, false, retryable);
  co_return r;
}

namespace {

struct dial {
  std::string host, port;
};

net::awaitable<error_code> connect_tcp(connection& c, const dial& to, const profile& p,
                                       std::optional<clock::time_point> deadline) {
  auto& tcp_stream = c.tcp();
  tcp_stream.expires_at(earliest(deadline, p.connect_timeout));
  error_code ec;
  std::string host = to.host;
  auto addr = net::ip::make_address(host, ec);
  std::uint16_t port = 0;
  auto pr = std::from_chars(to.port.data(), to.port.data() + to.port.size(), port);
  if (pr.ec != std::errc{} || pr.ptr != to.port.data() + to.port.size()) co_return make_error(net::error::invalid_argument);
  if (!ec) {
    auto [cec] = co_await tcp_stream.async_connect(tcp::endpoint(addr, port), nothrow);
    co_return cec;
  }
  tcp::resolver resolver(c.tcp().get_executor());
  auto [rec, results] = co_await resolver.async_resolve(host, to.port, nothrow);
  if (rec) co_return rec;
  if (c.cancelled) co_return make_error(net::error::operation_aborted);
  auto [cec, ep] = co_await tcp_stream.async_connect(results, nothrow);
  co_return cec;
}

net::awaitable<error_code> open_tunnel(connection& c, const weburl::parsed_url& u, const proxy_choice& proxy,
                                       std::optional<clock::time_point> deadline, std::size_t head_limit) {
  std::string authority = u.hostname.find(':') != std::string::npos ? "[" + u.hostname + "]" : u.hostname;
  authority += ":" + default_port(u);
  std::string h = "CONNECT " + authority + " HTTP/1.1\r\n";
  http1::append_header_line(h, "Host", authority);
  if (proxy.authorization) http1::append_header_line(h, "Proxy-Authorization", *proxy.authorization);
  h += "\r\n";
  if (deadline) c.tcp().expires_at(*deadline);
  if (auto ec = co_await c.write(net::buffer(h))) co_return ec;
  reply_head head;
  std::size_t allowance = head_limit;
  if (auto ec = co_await read_head(c, allowance, head)) co_return ec;
  if (head.status < 200 || head.status > 299) co_return make_error(net::error::connection_refused);
  co_return error_code{};
}

net::awaitable<error_code> start_tls(connection& c, ssl::context& tls, const std::string& hostname, const profile& p,
                                     std::optional<clock::time_point> deadline) {
  auto tcp_stream = std::move(std::get<beast::tcp_stream>(c.stream));
  auto& s = c.stream.emplace<beast::ssl_stream<beast::tcp_stream>>(std::move(tcp_stream), tls);
  error_code ec;
  if (!weburl::parse_ip(hostname)) SSL_set_tlsext_host_name(s.native_handle(), hostname.c_str());
  s.set_verify_callback(ssl::host_name_verification(hostname), ec);
  static const unsigned char alpn[] = "\x08http/1.1";
  SSL_set_alpn_protos(s.native_handle(), alpn, sizeof alpn - 1);
  s.next_layer().expires_at(earliest(deadline, p.tls_handshake_timeout));
  auto [hec] = co_await s.async_handshake(ssl::stream_base::client, nothrow);
  co_return hec;
}

net::awaitable<error_code> send_body(connection& c, const request& req, bool chunked) {
  if (!req.stream) co_return error_code{};
  std::unique_ptr<char[]> buf(new char[body_piece]);  // not zero-filled: every byte read is written
  char size_line[24];
  for (;;) {
    auto [ec, n] = co_await req.stream->read(buf.get(), body_piece);
    if (ec) co_return ec;
    if (!chunked) {
      if (n == 0) co_return error_code{};
      if (auto wec = co_await c.write(net::buffer(buf.get(), n))) co_return wec;
      continue;
    }
    if (n == 0) co_return co_await c.write(net::buffer("0\r\n\r\n", 5));
    auto r = std::to_chars(size_line, size_line + 16, n, 16);
    std::memcpy(r.ptr, "\r\n", 2);
    std::array<net::const_buffer, 3> parts{net::buffer(size_line, static_cast<std::size_t>(r.ptr + 2 - size_line)),
                                           net::buffer(buf.get(), n), net::buffer("\r\n", 2)};
    if (auto wec = co_await c.write(parts)) co_return wec;
  }
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

net::awaitable<exchange_result> client::attempt(const request& req, cancel_binding cancel, bool allow_pooled,
                                               bool& retryable) {
  retryable = false;
  exchange_result out;
  auto u = weburl::parse(req.url);
  if (!valid_request(req, u)) {
    out.error = make_error(net::error::invalid_argument);
    co_return out;
  }
  if (cancel.cancelled()) {
    out.error = make_error(net::error::operation_aborted);
    co_return out;
  }
  std::optional<proxy_choice> proxy;
  if (profile_.use_proxies && proxies_) {
    auto sel = proxies_->select(u->scheme, u->hostname, default_port(*u));
    if (sel.error != proxy_error::none) {
      out.error = make_error(net::error::operation_not_supported);
      co_return out;
    }
    proxy = sel.proxy;
  }
  std::optional<clock::time_point> deadline;
  if (profile_.total_timeout) deadline = clock::now() + *profile_.total_timeout;
  if (req.deadline && (!deadline || *req.deadline < *deadline)) deadline = req.deadline;
  std::string key = u->scheme + " " + u->hostname + " " + default_port(*u) + (proxy ? " via " + proxy->url.host : "");

  std::unique_ptr<connection> conn = allow_pooled ? pool_->take(key) : nullptr;
  bool reused = conn != nullptr;
  if (!conn) {
    conn = std::make_unique<connection>(ex_);
    conn->key = key;
  }
  connection* raw = conn.get();
  auto armed = std::make_shared<bool>(true);
  if (cancel.slot.is_connected())
    cancel.slot.assign([raw, armed](net::cancellation_type) {
      if (*armed) raw->cancel();
    });
  auto fail = [&](error_code ec) {
    *armed = false;
    exchange_result failed;
    failed.error = raw->cancelled ? make_error(net::error::operation_aborted) : ec;
    return failed;
  };

  if (!reused) {
    dial to = proxy ? dial{proxy->hostname, proxy->port} : dial{u->hostname, default_port(*u)};
    if (auto ec = co_await connect_tcp(*conn, to, profile_, deadline)) co_return fail(ec);
    set_keepalive(conn->tcp().socket(), profile_);
    if (proxy && proxy->tunnel)
      if (auto ec = co_await open_tunnel(*conn, *u, *proxy, deadline, profile_.max_reply_head)) co_return fail(ec);
    if (u->scheme == "https")
      if (auto ec = co_await start_tls(*conn, *tls_, u->hostname, profile_, deadline)) co_return fail(ec);
  }

  head_plan plan = plan_head(req, *u, proxy, profile_);
  if (deadline) conn->tcp().expires_at(*deadline);
  else conn->tcp().expires_never();
  std::array<net::const_buffer, 2> first{net::buffer(plan.text), net::buffer(req.body.data(), req.body.size())};
  bool replayable = !req.stream && req.body.empty() && (req.method == "GET" || req.method == "HEAD");
  if (auto ec = co_await conn->write(first)) {
    retryable = reused && replayable && !conn->cancelled;
    co_return fail(ec);
  }
  if (auto ec = co_await send_body(*conn, req, plan.chunked_body)) co_return fail(ec);

  if (profile_.reply_head_timeout) conn->tcp().expires_at(earliest(deadline, *profile_.reply_head_timeout));
  std::size_t allowance = profile_.max_reply_head;
  reply_head head;
  for (;;) {
    if (auto ec = co_await read_head(*conn, allowance, head)) {
      retryable = reused && replayable && allowance == profile_.max_reply_head && conn->in.size() == 0 &&
                  !conn->cancelled && ec != beast::error::timeout;
      co_return fail(ec);
    }
    if (head.status < 100 || head.status == 101 || head.status >= 200) break;
    if (req.on_interim) co_await req.on_interim(head.status, head.headers);
  }

  auto frame = reply_framing(head, req.method);
  if (!frame.ok) co_return fail(bhttp::error::bad_transfer_encoding);
  if (profile_.use_proxies && is_redirect(head.status)) {
    // The redirect is handed back unfollowed, but one that points nowhere is a broken reply.
    const std::string* loc = http1::find_field(head.headers, "Location");
    if (loc && !loc->empty() && !weburl::parse(*loc)) co_return fail(bhttp::error::bad_value);
  }

  auto st = std::make_unique<reply::state>();
  st->kind = frame.kind;
  st->left = frame.length;
  if (frame.kind == framing::chunked) st->chunks.emplace(max_chunk_trailers, true);
  const std::string* ce = http1::find_field(head.headers, "Content-Encoding");
  if (plan.gzip_requested && frame.kind != framing::none && ce && iequals(*ce, "gzip")) {
    st->gz = std::make_unique<gunzip>();
    std::erase_if(head.headers, [](const field& f) { return f.name == "Content-Encoding" || f.name == "Content-Length"; });
  }
  const std::string* req_conn = http1::find_field(req.headers, "Connection");
  // After a 101 the connection speaks another protocol: it never carries another request.
  st->keep = !closes_connection(head) && frame.kind != framing::until_close && head.status != 101 &&
             !(req_conn && http1::has_token(*req_conn, "close"));
  st->head = std::move(head);
  st->deadline = deadline;
  st->home = pool_.get();
  st->armed = armed;
  st->conn = std::move(conn);
  if (st->kind == framing::none) st->finish();
  out.response.emplace(std::move(st));
  co_return out;
}

}  // namespace outbound
