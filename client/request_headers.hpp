// A request's head as it goes out, on either version. One rule decides which fields the client
// writes itself (the host, User-Agent, the body's length, Accept-Encoding when it decodes gzip
// itself) and which of the request's own fields go along; each version then writes them in its
// own form: HTTP/1.1 as header lines, HTTP/2 as a field list behind its pseudo-header fields.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/proxy_env.hpp"
#include "client/request.hpp"
#include "url/url.hpp"

namespace outbound {

enum class wire_version { http1, h2 };

// The Host header (HTTP/2's :authority): the host as written, without an IPv6 zone.
std::string host_header(const weburl::parsed_url& u);

// Whether the client asks for gzip itself (and so decodes it): only when the request leaves the
// choice to it.
bool client_requests_gzip(const request& req);

// Calls `emit` with each field the request's head carries after its request line (HTTP/2: after
// its pseudo-header fields), in order: Host (HTTP/1.1 only), User-Agent (the request's own unless
// it is empty, else the profile's), the body's length when it is known and is not zero or the
// method announces zero (HTTP/1.1 frames a body of unknown length in chunks), Proxy-Authorization
// when given, the request's own fields sorted by name without those the client writes itself, and
// Accept-Encoding: gzip when client_requests_gzip. HTTP/2 carries none of the fields that belong
// to one connection: of those only "te: trailers" and an Accept-Encoding that is not empty go
// along. Names are canonical for HTTP/1.1 and lower-case for HTTP/2. True when the body's length
// is not known in advance.
bool for_each_request_field(const request& req, const weburl::parsed_url& u, const profile& p, wire_version v,
                            const std::string* proxy_authorization,
                            const std::function<void(std::string_view name, std::string_view value)>& emit);

struct head_plan {
  std::string text;
  bool chunked_body = false;
};

// The HTTP/1.1 request head, the request line in absolute form when a proxy forwards it.
head_plan plan_head(const request& req, const weburl::parsed_url& u, const std::optional<proxy_choice>& proxy,
                    const profile& p);

// The header list of a request as HTTP/2 sends it: pseudo-header fields first.
fields h2_request_fields(const request& req, const weburl::parsed_url& u, const profile& p);

}  // namespace outbound
