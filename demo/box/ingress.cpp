/*
 * Answers the browser's requests: fixed page files from disk, the timing log as JSON, and speech,
 * settings and voice lists relayed to other servers. ServeHTTP chooses by method and exact path,
 * builds a fresh outbound request and hands it to relay, which streams the reply back. Until relay
 * starts sending the reply's head, a failure becomes a JSON error; after that the status may
 * already be out, so relay can only abort. The diag_log is held by reference and must outlive this
 * object.
 */
#include "demo/box/ingress.hpp"

#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>

#include "json/writer.hpp"
#include "proxy/browser_body.hpp"

namespace demo_box {

namespace net = boost::asio;

namespace {

constexpr std::size_t chunk = 32 * 1024;

net::awaitable<void> fail(httpd::reply& w, int status, std::string_view message) {
  w.set("Content-Type", "application/json");
  co_await w.send(status, jsonio::error_object(message));
}

// The value of `name` in a query string ("a=1&b=2"); no percent-decoding is needed for ours.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // For "a=1&b=2" and name "b", the first turn drops "a=1" and the second returns "2". The first
    // match wins, and a name without "=" gives an empty string, not nullopt.
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
  }
  return std::nullopt;
}

http1::field header(std::string_view name, std::string value) {
  return http1::field{http1::canonical_name(name), std::move(value)};
}

outbound::request make_request(std::string method, std::string url) {
  outbound::request q;
  q.method = std::move(method);
  q.url = std::move(url);
  return q;
}

}  // namespace

ingress::ingress(net::any_io_executor ex, ingress_config config, const diag_log& diag)
    : config_(std::move(config)), diag_(diag), client_(ex, outbound::model_profile()) {}

net::awaitable<void> ingress::page(httpd::reply& w, const std::string& file, const std::string& type) {
  std::ifstream in(config_.page_dir + "/" + file, std::ios::binary);
  if (!in) {
    co_await fail(w, 500, "the page file " + file + " cannot be read");
    co_return;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  w.set("Content-Type", type);
  w.set("Cache-Control", "no-store");
  co_await w.send(200, ss.str());
}

// Sends the request (with the browser's body streamed when asked) and copies the reply back:
// status, Content-Type, X-Sample-Rate, then the body chunk by chunk, each written at once.
net::awaitable<void> ingress::relay(httpd::reply& w, httpd::request& r, outbound::request q, bool with_body) {
  outbound::cancel_binding cancel{r.gone_slot(), &r.gone_flag()};
  outbound::exchange_result result;
  {
    // q.stream points at this local, so it has to live until send has finished. The pointer
    // dangles after the block, so q must not be sent again below.
    relay::browserBody body(r);
    if (with_body) {
      // The browser's Content-Type is the only header copied from its request.
      if (const std::string* type = r.header("Content-Type")) q.headers.push_back(header("Content-Type", *type));
      q.stream = &body;
    }
    result = co_await client_.send(q, cancel);
  }
  if (!result) {
    co_await fail(w, 502, "the demo box could not reach " + q.url + ": " + result.error.message());
    co_return;
  }
  outbound::reply& upstream = *result.response;
  for (std::string_view name : {"Content-Type", "X-Sample-Rate"})
    if (const std::string* v = http1::find_field(upstream.headers(), name)) w.set(name, *v);
  if (co_await w.send_head(upstream.status())) {
    w.abort();
    co_return;
  }
  auto buf = std::make_unique<char[]>(chunk);
  for (;;) {
    if (co_await upstream.wait_readable()) {
      w.abort();
      co_return;
    }
    // Bytes that arrive together with an error are still written before ec is looked at. No bytes
    // and no error means the body is complete, and only then is finish() called.
    auto [ec, n] = co_await upstream.read_some(buf.get(), chunk);
    if (n > 0 && co_await w.write(buf.get(), n)) {
      w.abort();  // the browser went away
      co_return;
    }
    if (ec) {
      w.abort();
      co_return;
    }
    if (n == 0) break;
  }
  co_await w.finish();
}

net::awaitable<void> ingress::ServeHTTP(httpd::reply& w, httpd::request& r) {
  const std::string& path = r.path();
  const std::string& method = r.method();
  if (method == "GET" && (path == "/" || path == "/index.html")) {
    co_await page(w, "index.html", "text/html; charset=utf-8");
  } else if (method == "GET" && path == "/app.js") {
    co_await page(w, "app.js", "text/javascript; charset=utf-8");
  } else if (method == "GET" && (path == "/favicon.svg" || path == "/favicon.ico")) {
    co_await page(w, "favicon.svg", "image/svg+xml");
  } else if (method == "POST" && path == "/audio-api/speech") {
    // The identity the box's own ingress adds; whatever the browser claimed is not passed on.
    outbound::request q = make_request("POST", config_.service_url + "/audio-api/speech");
    q.headers.push_back(header("X-VQ-User-ID", config_.user));
    q.headers.push_back(header("X-VQ-USER-TICKET", config_.ticket));
    co_await relay(w, r, std::move(q), true);
  } else if ((method == "GET" || method == "PUT") && path == "/demo/settings") {
    // The user id comes from the configuration; the browser's own query string is not forwarded.
    outbound::request q = make_request(method, config_.platform_url + "/demo/settings?user=" + config_.user);
    co_await relay(w, r, std::move(q), method == "PUT");
  } else if (method == "GET" && path == "/demo/voices") {
    auto id = query_value(r.query(), "deployment");
    // A missing id and an unknown one both end up as end() and get the 404. The browser picks a
    // key of the map, never a URL.
    auto model = id ? config_.models.find(*id) : config_.models.end();
    if (model == config_.models.end()) {
      co_await fail(w, 404, "unknown deployment");
      co_return;
    }
    co_await relay(w, r, make_request("GET", model->second + "/audio/voices"), false);
  } else if (method == "GET" && path == "/demo/diag") {
    std::optional<std::uint64_t> since;
    if (auto s = query_value(r.query(), "since")) {
      std::uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(s->data(), s->data() + s->size(), n);
      // An empty value, trailing characters as in "12x" and a number too large for 64 bits all
      // give 400. Without since the reply has no lines, only next.
      if (s->empty() || ec != std::errc{} || ptr != s->data() + s->size()) {
        co_await fail(w, 400, "since must be a sequence number");
        co_return;
      }
      since = n;
    }
    w.set("Content-Type", "application/json");
    w.set("Cache-Control", "no-store");
    co_await w.send(200, diag_.json(since));
  } else {
    co_await fail(w, 404, "not found");
  }
}

}  // namespace demo_box
