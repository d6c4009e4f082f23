/*
 * Routes each HTTP request to a pure function and sends its answer as JSON. ServeHTTP first reads
 * the body, then decides by the form of the target: a path goes to the settings page's API,
 * everything else is treated as a proxy request and matched by host name. Nothing is sent until
 * the answer is complete, so a store failure can still become a 500.
 */
#include "demo/platform/service.hpp"

#include <array>
#include <stdexcept>

#include "base/log.hpp"
#include "build_settings.hpp"
#include "demo/platform/admin.hpp"
#include "demo/platform/lookups.hpp"
#include "url/url.hpp"

namespace platform {

namespace {

// Host names are case-insensitive, while the comparisons that follow are exact. Changes ASCII
// letters alone, whatever the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A request for another host (absolute form, as a proxy receives it).
answer proxied(settings_store& store, const std::vector<model>& models, const std::string& box, httpd::request& r) {
  // An empty port means the http default, 80.
  auto url = weburl::parse(r.head().target);
  if (!url || url->scheme != "http" || !(url->port.empty() || url->port == "80"))
    return refusal(502, "only plain http on port 80 is served here");
  std::string host = lower(url->hostname);
  // Checked before the host, so a POST to an unknown host gets 405, not 502.
  if (r.method() != "GET") return refusal(405, "only GET is served here");
  if (host == build_settings::settings_host) {
    if (r.path() != "/_zkt/ext/db/lumasong-config") return refusal(404, "no such collection");
    return settings_lookup(store, box, r.query(), r.header("X-Vq-User-Id"));
  }
  // Tried after the settings host, which therefore wins should its name also fit the pod pattern.
  if (auto package = pod_package(host)) {
    if (r.path() != "/api/v1/deployments") return refusal(404, "no such endpoint");
    return deployment_list(models, *package, r.header("X-Vq-User-Ticket"));
  }
  return refusal(502, "unknown host " + host);
}

}  // namespace

service::service(settings_store& store, std::vector<model> models, std::string box)
    : store_(store), models_(std::move(models)), box_(std::move(box)) {}

boost::asio::awaitable<void> service::ServeHTTP(httpd::reply& w, httpd::request& r) {
  std::string body;
  bool too_large = false;
  if (r.has_body()) {
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await r.read_body(buf.data(), buf.size());
      if (ec) co_return;  // the client is gone or sent a broken body: nobody to answer
      if (n == 0) break;
      // Tested before appending, so body stays within the limit: 61440 + 4096 = 65536 bytes still
      // fit, one more is refused. Reading stops there and the 413 is given below.
      if (body.size() + n > admin_body_limit) {
        too_large = true;
        break;
      }
      body.append(buf.data(), n);
    }
  }

  answer a;
  try {
    bool origin_form = !r.head().target.empty() && r.head().target.front() == '/';
    if (too_large) {
      a = refusal(413, "body too large");
    } else if (!origin_form) {
      a = proxied(store_, models_, box_, r);
    } else if (r.path() != "/demo/settings") {
      a = refusal(404, "not found");
    } else if (r.method() == "GET") {
      a = admin_get(store_, models_, r.query());
    } else if (r.method() == "PUT") {
      a = admin_put(store_, models_, r.query(), body);
    } else {
      a = refusal(405, "GET or PUT");
    }
  } catch (const std::exception& e) {
    logx::line(std::string("settings store: ") + e.what());
    // Only the answer is set here, since co_await is not allowed in a catch block; the send
    // follows below. The exception's text goes to the log and not to the client.
    a = refusal(500, "settings store failed");
  }
  w.set("Content-Type", "application/json");
  w.set("Cache-Control", "no-store");
  co_await w.send(a.status, a.body);
}

}  // namespace platform
