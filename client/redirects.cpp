/*
 * Runs a request through the client again and again until a reply is not a redirect to follow, or
 * a rule or error ends the chain. One request object is rewritten in place between hops, so a
 * header removed for one hop stays gone for the later ones. The first address is kept for the
 * whole chain to judge credentials, while the current one resolves relative locations and supplies
 * the Referer.
 */
#include "client/redirects.hpp"

#include <algorithm>
#include <charconv>
#include <boost/system/errc.hpp>

#include "http/text.hpp"

namespace outbound {

namespace {

// Other 3xx replies, such as 304, go back to the caller as they are.
bool is_followed(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

error_code failed_with(boost::system::errc::errc_t e) { return boost::system::errc::make_error_code(e); }

// Whether credentials meant for `first` may go to `next`: the same host and port, or the same
// host name, or one of its subdomains. A name holding ":" or "%" (an IP literal) only matches
// itself.
bool may_carry_credentials(const weburl::parsed_url& first, const weburl::parsed_url& next) {
  if (next.host == first.host) return true;
  std::string a = http1::ascii_lower(first.hostname), b = http1::ascii_lower(next.hostname);
  if (a == b) return true;
  if (b.find_first_of(":%") != std::string::npos) return false;
  // The character before the suffix must be a dot: for first host "example.com", "api.example.com"
  // has one at index 3, while "badexample.com" has a "d" at index 2.
  return b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.';
}

void drop(fields& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const field& f) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return http1::iequals(f.name, n); });
  });
}

// Reads and drops a small redirect body, so that its connection may serve the next hop; a large
// or broken one closes its connection instead.
net::awaitable<void> discard_small_body(reply& r) {
  constexpr std::size_t most = 2048;
  // A length that is unreadable or above the limit ends the attempt before any byte is read.
  // Without the header, reading stops at the limit.
  if (const std::string* length = find_field(r.headers(), "Content-Length")) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec != std::errc{} || n > most) co_return;
  }
  char sink[most];
  for (std::size_t total = 0; total < most;) {
    auto [ec, n] = co_await r.read_some(sink, most - total);
    if (ec || n == 0) co_return;
    total += n;
  }
}

}  // namespace

net::awaitable<exchange_result> send_following(client& c, request req, redirect_rules rules, cancel_binding cancel) {
  auto refuse = [](boost::system::errc::errc_t e) {
    exchange_result out;
    out.error = failed_with(e);
    return out;
  };
  auto first = weburl::parse(req.url);
  if (!first) co_return refuse(boost::system::errc::invalid_argument);
  // Recorded before the loop, because later hops add a Referer of their own that must not be taken
  // for the caller's.
  const bool own_referer = find_field(req.headers, "Referer") != nullptr;
  bool credentials_dropped = false;
  auto current = *first;
  for (int redirects = 0;;) {
    if (rules.allow && !rules.allow(current)) co_return refuse(boost::system::errc::operation_not_permitted);
    exchange_result r = co_await c.send(req, cancel);
    if (!r) co_return r;
    int status = r.response->status();
    const std::string* location = find_field(r.response->headers(), "Location");
    if (!is_followed(status) || !location || location->empty()) co_return r;
    auto ref = weburl::parse(*location);
    if (!ref) co_return refuse(boost::system::errc::bad_address);
    // Resolved against the address that sent the reply, not the first one, so a relative Location
    // works on any hop.
    auto next = weburl::parse(weburl::resolve(current, *ref));
    if (!next) co_return refuse(boost::system::errc::bad_address);
    // With a limit of 10, the tenth redirect reply fails, so at most ten requests go out and nine
    // redirects are followed.
    if (++redirects >= rules.max_redirects) co_return refuse(boost::system::errc::too_many_links);
    bool same_method = status == 307 || status == 308;
    // Must come before the body is discarded, since the caller gets this reply with its body
    // unread.
    if (same_method && req.stream) co_return r;
    co_await discard_small_body(*r.response);
    // Destroys the reply before the next send. The location pointer refers to its headers, so it
    // must not be used from here on.
    r.response.reset();

    if (!same_method) {
      if (req.method != "HEAD") req.method = "GET";
      req.body = {};
      drop(req.headers, {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location"});
    }
    // Compared with the first host, not the previous one. Once dropped, the headers are not
    // restored, even if a later hop returns to the first host.
    if (!credentials_dropped && !may_carry_credentials(*first, *next)) {
      drop(req.headers,
           {"Authorization", "Www-Authenticate", "Cookie", "Cookie2", "Proxy-Authorization", "Proxy-Authenticate"});
      credentials_dropped = true;
    }
    if (!own_referer) {
      // Removes the Referer of the hop before, so that there is one at most, and none after a step
      // from https to http.
      drop(req.headers, {"Referer"});
      if (!(current.scheme == "https" && next->scheme == "http")) {
        weburl::parsed_url previous = current;
        // Keeps a user name and password in the address out of the Referer.
        previous.has_userinfo = false;
        req.headers.push_back(field{"Referer", weburl::write(previous)});
      }
    }
    req.url = weburl::write(*next);
    current = std::move(*next);
  }
}

}  // namespace outbound
