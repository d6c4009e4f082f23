#include "client/client.hpp"

#include <memory>

#include <boost/asio/post.hpp>

#include "base/asio_errors.hpp"
#include "client/codec.hpp"
#include "client/connection_pool.hpp"
#include "client/h1_codec.hpp"
#include "client/h2_codec.hpp"
#include "client/h2_session.hpp"
#include "client/request_headers.hpp"
#include "client/transport.hpp"
#include "http/text.hpp"

namespace outbound {

using asio_errors::make_error;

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

// ---- the exchange ---------------------------------------------------------------------------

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

// What the caller is handed for what the codec made of the exchange.
exchange_result result_of(codec_reply r, const request& req, bool& retryable) {
  exchange_result out;
  retryable = r.retryable;
  if (r.error)
    out.error = r.error;
  else
    out.response.emplace(std::move(r.head), std::move(r.body), r.has_body && client_requests_gzip(req));
  return out;
}

}  // namespace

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
    if (auto session = pool_->session_for(key)) {
      auto r = co_await h2_exchange(std::move(session), req, *u, profile_, cancel, true);
      co_return result_of(std::move(r), req, retryable);
    }
  }
  std::unique_ptr<connection> conn = allow_pooled ? pool_->take(key) : nullptr;
  if (!conn) {
    conn = std::make_unique<connection>(ex_);
    conn->key = key;
  }
  auto armed = bind_cancel(cancel, conn.get());
  if (!conn->reused) {
    bool announced = u->scheme == "https" && !pool_->dial_in_progress(key);
    if (announced) pool_->dial_started(key, ex_);
    // Under a burst, exchanges that finish in this turn of the event loop bring their connections
    // back: the dial waits for that turn and takes one instead, so the pool does not close it for
    // want of idle room while a new one is opened. During the dial itself only a connection the
    // pool would close is taken (the dial is then abandoned). TLS dials are shared another way.
    connection_pool::handover returned;
    bool takes_returned = allow_pooled && u->scheme == "http";
    if (takes_returned) {
      pool_->await_return(key, returned);
      co_await net::post(ex_, net::use_awaitable);
      returned.dialling = conn.get();
    }
    // A browser that left during that turn ends the exchange before any dial.
    error_code ec = cancel.cancelled() ? make_error(net::error::operation_aborted) : error_code{};
    bool dialled = !returned.returned && !ec;
    if (dialled) ec = co_await open_connection(*conn, *u, proxy, *tls_, profile_, deadline);
    if (takes_returned) pool_->stop_awaiting(key, returned);
    if (returned.returned) {
      if (dialled && !ec) {  // the dial got there too: its connection serves a later exchange
        conn->expires_never();
        pool_->put(std::move(conn));
      }
      conn = std::move(returned.returned);
      *armed = false;
      armed = bind_cancel(cancel, conn.get());
      ec = cancel.cancelled() ? make_error(net::error::operation_aborted) : error_code{};
      if (ec) {
        *armed = false;
        pool_->put(std::move(conn));
        out.error = ec;
        co_return out;
      }
    }
    if (!ec && conn->spoken == protocol::h2) {
      *armed = false;
      auto session = h2_session::start(std::move(conn), pool_.get(), profile_);
      pool_->add_session(session);
      if (announced) session->settle_dial(profile_.tls_handshake_timeout);
      auto r = co_await h2_exchange(std::move(session), req, *u, profile_, cancel, false);
      co_return result_of(std::move(r), req, retryable);
    }
    if (announced) pool_->dial_ended(key);
    if (ec) {
      *armed = false;
      out.error = conn->cancelled ? make_error(net::error::operation_aborted) : ec;
      co_return out;
    }
  }
  auto r = co_await h1_exchange(std::move(conn), pool_.get(), req, *u, proxy, profile_, deadline, std::move(armed));
  co_return result_of(std::move(r), req, retryable);
}

}  // namespace outbound
