#include "client/client.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <array>
#include <memory>

#include "base/asio_errors.hpp"
#include "client/gunzip.hpp"
#include "client/h1_codec.hpp"
#include "client/h2_codec.hpp"
#include "client/pool.hpp"
#include "client/transport.hpp"
#include "http/text.hpp"

namespace outbound {

using asio_errors::make_error;

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {
constexpr std::size_t read_chunk = 16 * 1024;


bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}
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

// ---- the reply -----------------------------------------------------------------------------

struct reply::state {
  reply_head head;
  std::unique_ptr<body_stream> body;
  std::unique_ptr<gunzip> gz;
  std::unique_ptr<char[]> zin;  // compressed bytes not yet decoded
  std::size_t zin_len = 0, zin_pos = 0;
  bool zout_full = false;  // the last decode filled the caller's buffer: more output may be pending
  error_code failed;

  std::pair<error_code, std::size_t> fail(error_code ec) {
    failed = ec;
    body.reset();
    return {ec, 0};
  }

  net::awaitable<std::pair<error_code, std::size_t>> decoded_read(char* out, std::size_t cap, bool may_wait);
};

net::awaitable<std::pair<error_code, std::size_t>> reply::state::decoded_read(char* out, std::size_t cap,
                                                                             bool may_wait) {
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
    result got;
    if (may_wait)
      got = co_await body->read_some(zin.get(), read_chunk);
    else
      got = co_await body->read_ready(zin.get(), read_chunk);
    auto [ec, n] = got;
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
const fields& reply::trailers() const {
  static const fields none;
  return s_->body ? s_->body->trailers() : none;
}
bool reply::ready() const {
  if (s_->failed || !s_->body) return true;
  if (s_->gz && (s_->zin_pos < s_->zin_len || s_->zout_full)) return true;
  return s_->body->ready();
}

bool reply::complete() const { return !s_->failed && s_->body && s_->body->complete(); }

namespace {
net::awaitable<error_code> at_once() { co_return error_code{}; }
}  // namespace

// Not a coroutine itself: a stream waiting for audio keeps only the body's own wait frame.
net::awaitable<error_code> reply::wait_readable() {
  auto& st = *s_;
  if (st.failed || !st.body) return at_once();
  // The gunzip stage may hold compressed input, or output it had no room for last time.
  if (st.gz && (st.zin_pos < st.zin_len || st.zout_full)) return at_once();
  return st.body->wait_readable();
}

net::awaitable<std::pair<error_code, std::size_t>> reply::read_some(char* out, std::size_t cap) {
  if (cap == 0) co_return std::pair<error_code, std::size_t>{};
  if (s_->failed) co_return std::pair<error_code, std::size_t>{s_->failed, 0};
  if (s_->gz) co_return co_await s_->decoded_read(out, cap, true);
  co_return co_await s_->body->read_some(out, cap);
}

net::awaitable<std::pair<error_code, std::size_t>> reply::read_ready(char* out, std::size_t cap) {
  if (cap == 0) co_return std::pair<error_code, std::size_t>{};
  if (s_->failed) co_return std::pair<error_code, std::size_t>{s_->failed, 0};
  if (s_->gz) co_return co_await s_->decoded_read(out, cap, false);
  co_return co_await s_->body->read_ready(out, cap);
}

// ---- the exchange --------------------------------------------------------------------------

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

// The reply as the caller sees it: gzip decoded when the client asked for it, in which case the
// encoding's headers no longer describe the body.
std::unique_ptr<reply::state> make_reply(reply_head head, std::unique_ptr<body_stream> body, bool gzip_requested,
                                         bool has_body) {
  auto st = std::make_unique<reply::state>();
  const std::string* ce = http1::find_field(head.headers, "Content-Encoding");
  if (gzip_requested && has_body && ce && http1::iequals(*ce, "gzip")) {
    st->gz = std::make_unique<gunzip>();
    std::erase_if(head.headers, [](const field& f) { return f.name == "Content-Encoding" || f.name == "Content-Length"; });
  }
  st->head = std::move(head);
  st->body = std::move(body);
  return st;
}

// The redirect is handed back unfollowed, but one that points nowhere is a broken reply.
bool location_parses(const reply_head& head) {
  const std::string* loc = http1::find_field(head.headers, "Location");
  return !loc || loc->empty() || weburl::parse(*loc).has_value();
}

// Ties the request's cancellation to what the exchange runs on. The flag is cleared once the
// exchange no longer needs it; the slot itself is left alone, as by then it may hold a later
// exchange's handler.
std::shared_ptr<bool> bind_cancel(cancel_binding cancel, cancellable* target) {
  auto armed = std::make_shared<bool>(true);
  if (cancel.slot.is_connected())
    cancel.slot.assign([target, armed](net::cancellation_type) {
      if (*armed) target->cancel();
    });
  return armed;
}

}  // namespace

client::client(net::any_io_executor ex, profile p, const proxy_config* proxies)
    : ex_(std::move(ex)),
      profile_(std::move(p)),
      proxies_(proxies),
      tls_(make_tls_context()),
      pool_(std::make_unique<pool>(pool_limits{profile_.max_idle_total, profile_.max_idle_per_host, profile_.idle_timeout})) {}

client::~client() = default;


net::awaitable<exchange_result> client::send(const request& req, cancel_binding cancel) {
  bool retryable = false;
  auto r = co_await attempt(req, cancel, true, retryable);
  // A pooled connection the server had already closed, or a stream it refused: try once more on a
  // fresh connection when the request can be repeated without harm.
  if (!r && retryable) r = co_await attempt(req, cancel, false, retryable);
  co_return r;
}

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
  std::string key = pool_key(*u, proxy);

  if (allow_pooled) {
    // Another exchange is opening a connection here that may speak HTTP/2: share it if so.
    if (u->scheme == "https")
      if (auto dial = pool_->dial_in_progress(key)) co_await dial->async_wait(net::as_tuple(net::use_awaitable));
    if (auto session = pool_->session_for(key))
      co_return co_await exchange_h2(std::move(session), req, *u, cancel, true, retryable);
  }
  bool replayable = !req.stream && req.body.empty() && (req.method == "GET" || req.method == "HEAD");
  std::unique_ptr<connection> conn = allow_pooled ? pool_->take(key) : nullptr;
  bool reused = conn != nullptr;
  if (!conn) {
    conn = std::make_unique<connection>(ex_);
    conn->key = key;
  }
  connection* raw = conn.get();
  auto armed = bind_cancel(cancel, raw);
  auto fail = [&](error_code ec) {
    *armed = false;
    exchange_result failed;
    failed.error = raw->cancelled ? make_error(net::error::operation_aborted) : ec;
    return failed;
  };

  if (!reused) {
    bool announced = u->scheme == "https" && !pool_->dial_in_progress(key);
    if (announced) pool_->dial_started(key, ex_);
    auto ec = co_await open_connection(*conn, *u, proxy, *tls_, profile_, deadline);
    if (!ec && conn->spoken == protocol::h2) {
      *armed = false;
      auto session = h2_session::start(std::move(conn), pool_.get(), profile_);
      pool_->add_session(session);
      if (announced) session->settle_dial(profile_.tls_handshake_timeout);
      co_return co_await exchange_h2(std::move(session), req, *u, cancel, false, retryable);
    }
    if (announced) pool_->dial_ended(key);
    if (ec) co_return fail(ec);
  }

  head_plan plan = plan_head(req, *u, proxy, profile_);
  if (deadline) conn->expires_at(*deadline);
  else conn->expires_never();
  if (auto ec = co_await send_body(*conn, req, plan.chunked_body, plan.text)) {
    // A request held in memory failed in its one write, before the server could have used it.
    retryable = reused && replayable && !conn->cancelled;
    co_return fail(ec);
  }

  if (profile_.reply_head_timeout) conn->expires_at(earliest(deadline, *profile_.reply_head_timeout));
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
  if (profile_.use_proxies && is_redirect(head.status) && !location_parses(head)) co_return fail(bhttp::error::bad_value);

  const std::string* req_conn = http1::find_field(req.headers, "Connection");
  // After a 101 the connection speaks another protocol: it never carries another request.
  bool keep = !closes_connection(head) && frame.kind != framing::until_close && head.status != 101 &&
              !(req_conn && http1::has_token(*req_conn, "close"));
  bool has_body = frame.kind != framing::none;
  auto body = std::make_unique<h1_body>(std::move(conn), pool_.get(), frame, keep, deadline);
  body->armed = armed;
  out.response.emplace(make_reply(std::move(head), std::move(body), plan.gzip_requested, has_body));
  co_return out;
}

net::awaitable<exchange_result> client::exchange_h2(std::shared_ptr<h2_session> session, const request& req,
                                                   const weburl::parsed_url& u, cancel_binding cancel, bool reused,
                                                   bool& retryable) {
  exchange_result out;
  auto stream = session->open(req, u, profile_);
  session.reset();
  if (!stream) {
    // The session filled up or went away between the choice and now: a fresh connection serves.
    retryable = reused;
    out.error = make_error(net::error::try_again);
    co_return out;
  }
  auto armed = bind_cancel(cancel, stream.get());
  stream->armed = armed;
  if (cancel.cancelled()) stream->cancel();
  reply_head head;
  bool refused = false;
  if (auto ec = co_await stream->await_head(req, profile_.reply_head_timeout, head, refused)) {
    // A refused stream was not processed (RFC 9113 section 8.7): whatever its method, it may go
    // again while its body is still whole.
    retryable = refused && stream->body_untouched() && !cancel.cancelled();
    out.error = ec;
    co_return out;
  }
  if (profile_.use_proxies && is_redirect(head.status) && !location_parses(head)) {
    out.error = bhttp::error::bad_value;
    co_return out;
  }
  bool has_body = req.method != "HEAD" && head.status != 204 && head.status != 304;
  out.response.emplace(make_reply(std::move(head), std::move(stream), client_requests_gzip(req), has_body));
  co_return out;
}

}  // namespace outbound
