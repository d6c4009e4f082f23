// Proxy selection for the lookup client, configured from the process environment once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/ip.hpp"
#include "url/url.hpp"

namespace outbound {

// Returns the value of one environment variable; an empty text counts as unset.
using env_lookup = std::function<std::string(std::string_view name)>;

struct proxy_choice {
  weburl::parsed_url url;  // the proxy as configured
  std::string hostname;    // where to connect
  std::string port;        // where to connect; the proxy scheme's default when none was written
  bool tunnel = false;     // an https target goes through a CONNECT tunnel
  std::optional<std::string> authorization;  // Proxy-Authorization value when the proxy has user info
};

enum class proxy_error {
  none,
  // A CGI request's "Proxy:" header ends up in HTTP_PROXY, so the client's caller could steer
  // plain-http traffic; such exchanges fail instead.
  cgi_environment,
  // Only plain-http proxies are spoken; an https or socks5 proxy, or one without a host, fails
  // the exchange rather than being bypassed.
  unsupported_proxy,
};

struct proxy_selection {
  proxy_error error = proxy_error::none;
  std::optional<proxy_choice> proxy;  // nullopt: connect directly
};

class proxy_config {
 public:
  // HTTP_PROXY else http_proxy, HTTPS_PROXY else https_proxy, NO_PROXY else no_proxy, and
  // REQUEST_METHOD. A proxy value that is not a URL is retried as "http://" + value; a value
  // neither form reads is ignored.
  static proxy_config from(const env_lookup& env);
  static proxy_config from_process_environment();

  // `hostname` without brackets, `port` as written in the target URL (empty: the scheme's default).
  // Localhost and loopback IP literals always connect directly.
  proxy_selection select(std::string_view scheme, std::string_view hostname, std::string_view port) const;

 private:
  struct ip_rule {
    weburl::ip_address ip;
    std::string port;  // empty: any port
  };
  struct domain_rule {
    std::string suffix;  // with its leading "."
    bool match_self;     // the entry named the domain itself, not only its subdomains
    std::string port;
  };

  void add_exclusion(std::string_view entry);
  bool excluded(std::string_view hostname, std::string_view port) const;

  std::optional<weburl::parsed_url> http_proxy_;
  std::optional<weburl::parsed_url> https_proxy_;
  bool cgi_ = false;
  bool exclude_all_ = false;
  std::vector<weburl::ip_prefix> excluded_networks_;
  std::vector<ip_rule> excluded_ips_;
  std::vector<domain_rule> excluded_domains_;
};

// "Basic " + base64(user ":" password).
std::string basic_authorization(std::string_view user, std::string_view password);

// The port a scheme means when a URL names none: 443 for https, 80 otherwise.
std::string default_port(std::string_view scheme);

}  // namespace outbound
