/*
 * Decides for one target address whether to connect directly, go through a proxy or fail. The
 * environment is read once, through a lookup function, and becomes two optional proxies, a CGI
 * flag and a set of exclusion rules. Selection is const and works on that stored result alone, so
 * later changes to the environment do not reach it. It picks a proxy by the target's scheme, lets
 * the loopback and exclusion rules turn it down, and only then checks that the proxy is of a
 * usable kind.
 */
#include "client/proxy_env.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "http/text.hpp"

namespace outbound {

namespace {

// An upper-case variable set to an empty text does not hide the lower-case one.
std::string first_set(const env_lookup& env, std::string_view upper, std::string_view lower) {
  auto value = env(upper);
  return value.empty() ? env(lower) : value;
}

// Proxy values are often written without a scheme ("proxy:3128"); those read as an opaque URL
// or not at all, so the "http://" form is tried before giving up.
std::optional<weburl::parsed_url> parse_proxy_value(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto first = weburl::parse(value);
  if (!first || first->scheme.empty() || first->host.empty()) {
    if (auto second = weburl::parse("http://" + std::string(value))) return second;
  }
  // This may still be a URL without a scheme or host. It is kept, so that select can refuse it
  // rather than connect directly.
  return first;
}

struct host_port {
  std::string_view host, port;
};

// "h:80", "[::1]:80", "[::1]", "::1" (colons without brackets belong to the address).
host_port split_entry(std::string_view entry) {
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    // An unclosed bracket, or anything but a port after the closing one, leaves the entry whole
    // and without a port.
    if (close == std::string_view::npos) return {entry, {}};
    auto after = entry.substr(close + 1);
    if (after.empty()) return {entry.substr(1, close - 1), {}};
    if (after.starts_with(':')) return {entry.substr(1, close - 1), after.substr(1)};
    return {entry, {}};
  }
  auto colon = entry.find(':');
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) return {entry, {}};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

proxy_choice make_choice(const weburl::parsed_url& proxy, std::string_view target_scheme) {
  proxy_choice c;
  c.url = proxy;
  c.hostname = proxy.hostname;
  c.port = proxy.port.empty() ? default_port(proxy.scheme) : proxy.port;
  c.tunnel = target_scheme == "https";
  if (proxy.has_userinfo) c.authorization = basic_authorization(proxy.username, proxy.password);
  return c;
}

// Packs each three bytes into 24 bits, missing ones counting as zero, and cuts those into four
// 6-bit indexes.
std::string base64(std::string_view in) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // A group of n bytes yields n + 1 letters and is padded to four characters: "a" becomes
      // "YQ==", "a:b" becomes "YTpi".
      out.push_back(k <= n ? alphabet[(v >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return out;
}

}  // namespace

proxy_config proxy_config::from(const env_lookup& env) {
  proxy_config c;
  c.http_proxy_ = parse_proxy_value(first_set(env, "HTTP_PROXY", "http_proxy"));
  c.https_proxy_ = parse_proxy_value(first_set(env, "HTTPS_PROXY", "https_proxy"));
  c.cgi_ = !env("REQUEST_METHOD").empty();
  std::string no_proxy = first_set(env, "NO_PROXY", "no_proxy");
  // The views point into no_proxy, which must outlive the loop. Empty pieces, as in "a,,b", reach
  // add_exclusion and are dropped there.
  for (std::string_view rest = no_proxy; !rest.empty();) {
    auto comma = rest.find(',');
    c.add_exclusion(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return c;
}

proxy_config proxy_config::from_process_environment() {
  return from([](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  });
}

// Files one entry under the first kind that fits: everything, network, address, then domain. The
// host and port are views into the local entry, so each rule stores its own copy.
void proxy_config::add_exclusion(std::string_view raw) {
  std::string entry = http1::ascii_lower(http1::trim(raw));
  if (entry.empty()) return;
  if (entry == "*") {
    exclude_all_ = true;
    return;
  }
  // A network rule has no port, so it excludes its addresses on every port.
  if (auto net = weburl::parse_cidr(entry)) {
    excluded_networks_.push_back(*net);
    return;
  }
  auto [host, port] = split_entry(entry);
  if (host.empty()) return;
  if (auto ip = weburl::parse_ip(host)) {
    excluded_ips_.push_back({*ip, std::string(port)});
    return;
  }
  // "*.example.com" becomes ".example.com", which covers subdomains only. Plain "example.com" gets
  // the same suffix but also matches itself. The leading dot keeps "badexample.com" from matching
  // either.
  if (host.starts_with("*.")) host.remove_prefix(1);
  bool self = !host.starts_with('.');
  std::string suffix = self ? "." : "";
  suffix += host;
  excluded_domains_.push_back({std::move(suffix), self, std::string(port)});
}

// The port must already be filled in, since rules compare it as text and an empty one would miss a
// rule for "80".
bool proxy_config::excluded(std::string_view hostname, std::string_view port) const {
  if (exclude_all_) return true;
  auto port_ok = [&](const std::string& rule_port) { return rule_port.empty() || rule_port == port; };
  if (auto ip = weburl::parse_ip(hostname)) {
    for (const auto& net : excluded_networks_) {
      if (weburl::contains(net, *ip)) return true;
    }
    for (const auto& rule : excluded_ips_) {
      if (weburl::same_address(rule.ip, *ip) && port_ok(rule.port)) return true;
    }
    // An address is never tried against the domain rules.
    return false;
  }
  std::string host = http1::ascii_lower(http1::trim(hostname));
  for (const auto& rule : excluded_domains_) {
    bool name_ok = std::string_view(host).ends_with(rule.suffix) ||
                   (rule.match_self && std::string_view(host) == std::string_view(rule.suffix).substr(1));
    if (name_ok && port_ok(rule.port)) return true;
  }
  return false;
}

proxy_selection proxy_config::select(std::string_view scheme, std::string_view hostname,
                                     std::string_view port) const {
  const std::optional<weburl::parsed_url>* proxy = nullptr;
  if (scheme == "https") {
    proxy = &https_proxy_;
  } else if (scheme == "http") {
    // Tested before the loopback and exclusion rules, so with an http proxy set under CGI even a
    // plain-http request to localhost fails.
    if (http_proxy_ && cgi_) return {proxy_error::cgi_environment, std::nullopt};
    proxy = &http_proxy_;
  }
  // Schemes other than http and https leave the pointer null and connect directly.
  if (proxy == nullptr || !proxy->has_value()) return {};
  if (hostname == "localhost") return {};
  if (auto ip = weburl::parse_ip(hostname); ip && weburl::is_loopback(*ip)) return {};
  if (excluded(hostname, port.empty() ? default_port(scheme) : std::string(port))) return {};
  const auto& p = **proxy;
  // Checked last, so a target that is excluded still connects directly when the configured proxy
  // is unusable.
  if (p.scheme != "http" || p.hostname.empty()) return {proxy_error::unsupported_proxy, std::nullopt};
  return {proxy_error::none, make_choice(p, scheme)};
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  std::string credentials(user);
  credentials += ':';
  credentials += password;
  return "Basic " + base64(credentials);
}

std::string default_port(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

}  // namespace outbound
