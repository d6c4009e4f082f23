/*
 * Sends one HTTP request and returns either an error or a response whose body is still to be read.
 * send() makes up to two attempts; each one validates the request, picks a proxy and a deadline,
 * and obtains a lease from the pool or by dialling. The lease then decides the codec: an HTTP/2
 * session goes to h2_exchange(), an HTTP/1.1 connection to h1_exchange(). Cancellation is bound to
 * whichever connection is in use at the time, and result_of() converts what the codec returns.
 */
#include "client/client.hpp"

#include <memory>


#include "base/asio_errors.hpp"
#include "client/codec.hpp"
#include "client/connection_pool.hpp"
#include "client/h1_codec.hpp"
#include "client/h2_codec.hpp"
#include "client/h2_session.hpp"
#include "client/request_headers.hpp"
#include "client/transport.hpp"
#include "http/text.hpp"
#include "io/loop.hpp"

namespace outbound {

using asio_errors::make_error;

profile lookup_profile() {
  profile p;
  p.total_timeout = 10s;
  p.use_proxies = true;
  p.user_agent = std::string(default_user_agent);
  return p;
}

// Limits the wait for the reply head and leaves the total timeout at the profile's default.
profile model_profile() {
  profile p;
  p.reply_head_timeout = 120s;
  return p;
}

// ---- the exchange ---------------------------------------------------------------------------

namespace {

bool valid_value(std::string_view v) {
  // Control characters other than tab are refused, since a CR or LF would let a value start a
  // header line of its own. The unsigned type lets bytes from 0x80 up pass.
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

// What the caller is handed for what the codec made of the exchange.
exchange_result result_of(codec_reply r, const request& req, bool& retryable) {
  // Either the error or the response is set, not both. Gzip decoding is asked for only when there
  // is a body and client_requests_gzip() holds for the request.
  exchange_result out;
  retryable = r.retryable;
  if (r.error)
    out.error = r.error;
  else
    out.response.emplace(std::move(r.head), std::move(r.body), r.has_body && client_requests_gzip(req));
  return out;
}

// Holds references only, so what it names must outlive the dial; attempt() keeps both in place
// while it waits.
struct dial_setting {
  const net::any_io_executor& ex;
  net::ssl::context& tls;
  const profile& p;
};

// While it dials, the exchange stays queued: a connection that comes back meanwhile, which the
// pool would otherwise close, is handed to it and the dial abandoned.
net::awaitable<void> dial(connection_pool& pool, connection_pool::waiter& lease, dial_setting how,
                          const weburl::parsed_url& u, const std::optional<proxy_choice>& proxy,
                          std::optional<clock::time_point> deadline, cancel_binding cancel) {
  auto conn = std::make_unique<connection>(how.ex);
  conn->key = lease.key();
  // A bare pointer for the pool's use while the dial runs; ownership stays with conn until
  // dialled() takes it.
  lease.dial = conn.get();
  auto armed = bind_cancel(cancel, conn.get());
  // Checked after binding, so a cancellation that came before there was a connection to cancel is
  // still noticed.
  error_code ec = cancel.cancelled() ? make_error(net::error::operation_aborted) : error_code{};
  if (!ec) ec = co_await open_connection(*conn, u, proxy, how.tls, how.p, deadline);
  *armed = false;
  // A cancelled dial may fail with some other error; callers should see it as aborted.
  if (ec && conn->cancelled) ec = make_error(net::error::operation_aborted);
  pool.dialled(lease, ec ? nullptr : std::move(conn), ec, how.p);
}

}  // namespace

// The proxy configuration is kept as a pointer and not owned: it must outlive the client. Null
// means no proxy is ever selected.
client::client(net::any_io_executor ex, profile p, const proxy_config* proxies)
    : ex_(std::move(ex)),
      profile_(std::move(p)),
      proxies_(proxies),
      tls_(make_tls_context()),
      pool_(std::make_unique<connection_pool>(
          pool_limits{profile_.max_idle_total, profile_.max_idle_per_host, profile_.idle_timeout})) {}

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
  // Only result_of() can set this again, so a failure before the codec runs is not retried.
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
    // A failed selection ends the exchange instead of falling back to a direct connection.
    if (sel.error != proxy_error::none) {
      out.error = make_error(net::error::operation_not_supported);
      co_return out;
    }
    proxy = sel.proxy;
  }
  std::optional<clock::time_point> deadline;
  if (profile_.total_timeout) deadline = clock::now() + *profile_.total_timeout;
  // The earlier limit wins: with a 10 s total and a request deadline 3 s away, 3 s applies. The
  // profile's total is counted afresh for each attempt, while the request's deadline is a fixed
  // moment.
  if (req.deadline && (!deadline || *req.deadline < *deadline)) deadline = req.deadline;
  using got = connection_pool::waiter::got;
  // A stream or a connection, from the pool or a dial of this exchange's own.
  connection_pool::waiter lease(io::loop_for(ex_), pool_key(*u, proxy), u->scheme == "https");
  if (allow_pooled)
    co_await pool_->acquire(lease, deadline ? *deadline : io::no_deadline, cancel.slot);
  else
    lease.what = got::dial;
  // Recorded before dial() settles the lease, because h2_exchange() is told below whether the
  // session was had without dialling.
  bool dialled = lease.what == got::dial;
  const dial_setting how{ex_, *tls_, profile_};
  if (dialled) co_await dial(*pool_, lease, how, *u, proxy, deadline, cancel);
  if (lease.what == got::h2) {
    auto r = co_await h2_exchange(lease.take_session(), req, *u, profile_, cancel, !dialled);
    co_return result_of(std::move(r), req, retryable);
  }
  if (lease.what != got::h1 || cancel.cancelled()) {
    // A browser that left while the exchange waited ends it before any request goes out.
    if (lease.h1) {
      // The unused connection returns to the pool, where it must not be cut off by a timer from
      // this exchange.
      lease.h1->expires_never();
      pool_->put(std::move(lease.h1));
    }
    error_code ec = lease.what == got::h1 ? make_error(net::error::operation_aborted) : lease.error;
    out.error = ec == net::error::timed_out ? error_code(beast::error::timeout) : ec;
    co_return out;
  }
  // Bound while the lease still owns the connection, since the next line moves it away. The flag
  // travels with the exchange so that it can be cleared once the connection may serve another one.
  auto armed = bind_cancel(cancel, lease.h1.get());
  auto r = co_await h1_exchange(std::move(lease.h1), pool_.get(), req, *u, proxy, profile_, deadline, std::move(armed));
  co_return result_of(std::move(r), req, retryable);
}

}  // namespace outbound
