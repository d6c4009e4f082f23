/*
 * Builds the head of an outgoing request for HTTP/1.1 or HTTP/2 from the request, its URL and the
 * profile. Both builders write their own opening, a request line or pseudo-header fields, and then
 * share one walk over the remaining fields, passing it a callback that appends each field in their
 * own form. The walk also reports whether the body's length is unknown, which the HTTP/1.1 plan
 * keeps as its chunked flag.
 */
#include "client/request_headers.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "http/hop_by_hop.hpp"
#include "http/text.hpp"

namespace outbound {

namespace {

// Written by the client from the request and the profile, never as the caller gave them.
bool written_by_client(std::string_view name) {
  // Skipping these when the request's own fields are copied prevents a second Host, or a length
  // that contradicts the body actually sent.
  for (std::string_view own : {"host", "user-agent", "content-length", "transfer-encoding", "trailer"})
    if (http1::iequals(name, own)) return true;
  return false;
}

// "/path?query" as written in the request's URL.
std::string origin_target(const weburl::parsed_url& u) {
  std::string target = weburl::written_path(u);
  if (!u.query.empty()) target += "?" + u.query;
  return target;
}

}  // namespace

std::string host_header(const weburl::parsed_url& u) {
  std::string h = u.host;
  auto pct = h.find('%');
  // Erases from the "%" up to but not including the bracket: "[fe80::1%25eth0]:8080" becomes
  // "[fe80::1]:8080".
  if (pct != std::string::npos && !h.empty() && h.front() == '[') {
    auto close = h.find(']', pct);
    if (close != std::string::npos) h.erase(pct, close - pct);
  }
  return h;
}

// An empty Accept-Encoding or Range counts as absent. A range is left alone because a slice of a
// gzip stream cannot be decoded by itself, and a HEAD reply has no body to decode.
bool client_requests_gzip(const request& req) {
  const std::string* ae = http1::find_field(req.headers, "Accept-Encoding");
  const std::string* range = http1::find_field(req.headers, "Range");
  return (ae == nullptr || ae->empty()) && (range == nullptr || range->empty()) && req.method != "HEAD";
}

bool for_each_request_field(const request& req, const weburl::parsed_url& u, const profile& p, wire_version v,
                            const std::string* proxy_authorization,
                            const std::function<void(std::string_view name, std::string_view value)>& emit) {
  const bool h1 = v == wire_version::http1;
  if (h1) emit("Host", host_header(u));
  std::string_view user_agent = h1 ? "User-Agent" : "user-agent";
  const std::string* ua = http1::find_field(req.headers, "User-Agent");
  // An empty User-Agent in the request suppresses the line altogether, even when the profile has
  // one.
  if (ua == nullptr && !p.user_agent.empty()) emit(user_agent, p.user_agent);
  else if (ua != nullptr && !ua->empty()) emit(user_agent, *ua);
  // A body in memory always has a known length, zero included; only a stream can leave it open.
  std::optional<std::uint64_t> length = req.stream ? req.stream->length() : std::optional<std::uint64_t>(req.body.size());
  // An empty POST announces "0", while an empty GET announces nothing.
  if (length && (*length > 0 || method_without_body_gets_length(req.method)))
    emit(h1 ? "Content-Length" : "content-length", std::to_string(*length));
  if (!length && h1) emit("Transfer-Encoding", "chunked");
  if (proxy_authorization) emit("Proxy-Authorization", *proxy_authorization);

  static const std::string trailers = "trailers";
  // Holds names as they will be sent, but only pointers to the values, which live in req.headers
  // or in the static text above. The stable sort below keeps repeated names in the request's
  // order.
  std::vector<std::pair<std::string, const std::string*>> own;
  own.reserve(req.headers.size());
  for (const auto& f : req.headers) {
    if (written_by_client(f.name)) continue;
    if (h1) {
      own.emplace_back(http1::canonical_name(f.name), &f.value);
      continue;
    }
    std::string name = http1::ascii_lower(f.name);
    // "TE: trailers" is the one connection-level wish HTTP/2 carries.
    if (http1::is_hop_by_hop(name)) {
      // The value is replaced, not copied: "gzip, trailers" goes out as "trailers".
      if (name == "te" && http1::has_token(f.value, "trailers")) own.emplace_back(std::move(name), &trailers);
      continue;
    }
    if (name == "accept-encoding" && f.value.empty()) continue;
    own.emplace_back(std::move(name), &f.value);
  }
  // Sorted by the names as they go out.
  std::stable_sort(own.begin(), own.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : own) emit(name, *value);
  // Added after the sorted fields, so it comes last whatever the other names are.
  if (client_requests_gzip(req)) emit(h1 ? "Accept-Encoding" : "accept-encoding", "gzip");
  return !length;
}

head_plan plan_head(const request& req, const weburl::parsed_url& u, const std::optional<proxy_choice>& proxy,
                    const profile& p) {
  head_plan plan;
  std::string& h = plan.text;
  h.reserve(512);
  std::string target = origin_target(u);
  if (proxy && !proxy->tunnel) target = u.scheme + "://" + host_header(u) + target;
  h += req.method + " " + target + " HTTP/1.1\r\n";
  // Only a forwarding proxy reads this head. In a tunnel it would hand the proxy's credentials to
  // the target.
  const std::string* credentials = proxy && !proxy->tunnel && proxy->authorization ? &*proxy->authorization : nullptr;
  plan.chunked_body = for_each_request_field(req, u, p, wire_version::http1, credentials,
                                             [&h](std::string_view name, std::string_view value) {
                                               http1::append_header_line(h, name, value);
                                             });
  h += "\r\n";
  return plan;
}

// HTTP/2 requires the pseudo-header fields ahead of all others, so they are pushed before the
// shared walk. Its result is not needed here, since HTTP/2 marks the end of a body in its own
// frames.
fields h2_request_fields(const request& req, const weburl::parsed_url& u, const profile& p) {
  fields out;
  out.push_back({":method", req.method});
  out.push_back({":scheme", u.scheme});
  out.push_back({":authority", host_header(u)});
  out.push_back({":path", origin_target(u)});
  for_each_request_field(req, u, p, wire_version::h2, nullptr, [&out](std::string_view name, std::string_view value) {
    out.push_back({std::string(name), std::string(value)});
  });
  return out;
}

}  // namespace outbound
