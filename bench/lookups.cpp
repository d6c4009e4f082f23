#include "lookups.hpp"

namespace bench {

namespace {

std::string json_reply(const char* status, const std::string& body) {
  return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string settings_body() {
  return R"([{"config":{"ttsEngine":{"packageId":"cloud.ondrel.kovra.bench","deploymentId":"d1"},)"
         R"("audioFeatures":{"readAloud":true}}}])";
}

std::string deployments_body(const std::string& api_url) {
  return R"([{"id":"d1","status":"succeeded","apiUrl":")" + api_url +
         R"(","apiKey":"k","accessible":true,"apiAccessible":true}])";
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

lookup_server::lookup_server(net::io_context& ctx, lookup_names names)
    : ctx_(ctx),
      acceptor_(ctx),
      names_(std::move(names)),
      settings_reply_(json_reply("200 OK", settings_body())),
      not_found_(json_reply("404 Not Found", R"({"error":"not found"})")) {
  for (const auto& r : names_.routes) deployments_replies_.push_back(json_reply("200 OK", deployments_body(r.api_url)));
}

std::optional<std::string> lookup_server::listen(const tcp::endpoint& at) { return listen_on(acceptor_, at); }

void lookup_server::start() { spawn(ctx_.get_executor(), accept_loop()); }

net::awaitable<void> lookup_server::accept_loop() {
  return accept_each(acceptor_, connections_, [this](tcp::socket s) { return serve(std::move(s)); });
}

net::awaitable<void> lookup_server::serve(tcp::socket s) {
  std::string pending;
  for (;;) {
    auto req = co_await read_request(s, pending);
    if (!req) co_return;
    if (!co_await write_all(s, answer(*req)) || !req->head.keep_alive) co_return;
  }
}

// Only the exact absolute addresses the relay is built to use are answered; anything else
// gets 404, which the relay turns into a refusal that the load generator counts as an error.
// A peer that reaches the stand-in as a reverse proxy (nginx) sends origin-form requests; their
// Host and path must spell the same address.
const std::string& lookup_server::answer(const request_in& r) {
  const std::string t =
      starts_with(r.head.target, "/") && !r.head.host.empty() ? "http://" + r.head.host + r.head.target : r.head.target;
  if (r.head.method == "GET" && starts_with(t, names_.settings_url)) {
    ++answered_;
    return settings_reply_;
  }
  if (r.head.method == "GET" && t == names_.deployments_url) {
    for (std::size_t i = 0; i < names_.routes.size(); ++i) {
      if (r.head.ticket != names_.routes[i].ticket) continue;
      ++answered_;
      return deployments_replies_[i];
    }
  }
  ++refused_;
  return not_found_;
}

}  // namespace bench
