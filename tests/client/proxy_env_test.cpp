/*
 * Checks how proxy settings in environment variables decide the route of a request. A test row's
 * variables sit in a map that stands in for the process environment, so the tests neither read nor
 * change the real one. config_of builds the configuration from that map, and route parses a URL,
 * asks the configuration for a proxy and reduces the answer to a short string to compare with the
 * row. The credential tests skip that string and look at the selected proxy's fields, or at the
 * header encoder itself.
 */
#include "client/proxy_env.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using outbound::proxy_config;
using outbound::proxy_error;
using env_map = std::map<std::string, std::string, std::less<>>;

// An absent variable is returned as an empty string, so the configuration cannot tell unset from
// set but empty.
proxy_config config_of(const env_map& env) {
  return proxy_config::from([&](std::string_view name) {
    // The map's transparent std::less<> lets find take the string_view without building a
    // std::string first.
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

// "direct", "via host:port", "cgi" or "unsupported".
std::string route(const proxy_config& cfg, std::string_view url) {
  auto u = weburl::parse(url);
  // A mistyped URL in a table then shows up as a mismatch instead of dereferencing an empty
  // result.
  if (!u) return "bad test URL";
  auto s = cfg.select(u->scheme, u->hostname, u->port);
  // The error is looked at before the proxy, because a refused selection that carried no proxy
  // would otherwise read as "direct".
  switch (s.error) {
    case proxy_error::cgi_environment: return "cgi";
    case proxy_error::unsupported_proxy: return "unsupported";
    case proxy_error::none: break;
  }
  if (!s.proxy) return "direct";
  return "via " + s.proxy->hostname + ":" + s.proxy->port;
}

struct route_case {
  env_map env;
  std::string url, route;
};

TEST(ProxyEnv, ChoosesTheVariableOfTheTargetScheme) {
  const route_case cases[] = {
      {{{"HTTP_PROXY", "http://p:3128"}}, "http://s/x", "via p:3128"},
      {{{"HTTP_PROXY", "http://p:3128"}}, "https://s/x", "direct"},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "https://s/x", "via p:3128"},
      {{{"HTTPS_PROXY", "http://p:3128"}}, "http://s/x", "direct"},
      {{{"https_proxy", "http://q:1"}}, "https://s/", "via q:1"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://q:1"}}, "http://s/", "via q:1"},
      {{{"HTTP_PROXY", "http://p:2"}, {"http_proxy", "http://q:1"}}, "http://s/", "via p:2"},
      {{{"ALL_PROXY", "http://p:1"}}, "http://s/", "direct"},
      {{}, "http://s/", "direct"},
      {{{"HTTP_PROXY", "http://p"}}, "http://s/", "via p:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(route(config_of(c.env), c.url), c.route) << c.url;
}

// A value without a scheme is read as an http proxy. One that cannot be parsed counts as no proxy,
// while one that parses with a scheme other than http is reported as unsupported rather than
// bypassed.
TEST(ProxyEnv, ReadsValuesWithoutSchemeAndIgnoresBadOnes) {
  const route_case cases[] = {
      {{{"HTTP_PROXY", "p:3128"}}, "http://s/", "via p:3128"},
      {{{"HTTP_PROXY", "10.0.0.1:3128"}}, "http://s/", "via 10.0.0.1:3128"},
      {{{"HTTP_PROXY", ":bad"}}, "http://s/", "direct"},
      {{{"HTTP_PROXY", "http://p:1/%zz"}}, "http://s/", "direct"},
      // The second form reads with the host "http:", so the exchange goes there and fails.
      {{{"HTTP_PROXY", "http://[::1"}}, "http://s/", "via http:80"},
      {{{"HTTP_PROXY", "https://p:1"}}, "http://s/", "unsupported"},
      {{{"HTTP_PROXY", "socks5://p:1080"}}, "http://s/", "unsupported"},
      {{{"HTTP_PROXY", "a b"}}, "http://s/", "unsupported"},  // kept as parsed: no scheme, no host
  };
  for (const auto& c : cases) {
    // The rows share one URL, so the variable's value identifies the failing one; this needs at
    // least one variable in each row.
    EXPECT_EQ(route(config_of(c.env), c.url), c.route) << c.env.begin()->second;
  }
}

TEST(ProxyEnv, LocalhostAndLoopbackAlwaysConnectDirectly) {
  auto cfg = config_of({{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:1"}});
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:8080/", "direct"},
      {"https://localhost/", "direct"},
      {"http://127.0.0.2/", "direct"},
      {"http://[::1]/", "direct"},
      {"http://[::ffff:127.0.0.1]/", "direct"},
      {"http://LOCALHOST/", "via p:1"},
      {"http://localhost.example/", "via p:1"},
      {"http://[::127.0.0.1]/", "via p:1"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(route(cfg, url), want) << url;
}

TEST(ProxyEnv, NoProxyEntries) {
  const route_case cases[] = {
      {{{"NO_PROXY", "example.com"}}, "http://a.example.com/", "direct"},
      {{{"NO_PROXY", "example.com"}}, "http://example.com/", "direct"},
      {{{"NO_PROXY", "example.com"}}, "http://A.Example.COM/", "direct"},
      {{{"NO_PROXY", "example.com"}}, "http://badexample.com/", "via p:1"},
      {{{"NO_PROXY", ".example.com"}}, "http://example.com/", "via p:1"},
      {{{"NO_PROXY", ".example.com"}}, "http://a.example.com/", "direct"},
      {{{"NO_PROXY", "*.example.com"}}, "http://example.com/", "via p:1"},
      {{{"NO_PROXY", "*.example.com"}}, "http://a.b.example.com/", "direct"},
      {{{"NO_PROXY", "EXAMPLE.com"}}, "http://example.com/", "direct"},
      {{{"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", "direct"},
      {{{"NO_PROXY", "10.0.0.0/8"}}, "http://11.1.2.3/", "via p:1"},
      {{{"NO_PROXY", "fd00::/8"}}, "http://[fd12::5]:9/", "direct"},
      {{{"NO_PROXY", "10.0.0.5"}}, "http://10.0.0.5:1234/", "direct"},
      {{{"NO_PROXY", "10.0.0.5"}}, "http://[::ffff:10.0.0.5]/", "direct"},
      {{{"NO_PROXY", "10.0.0.5:8080"}}, "http://10.0.0.5:8080/", "direct"},
      {{{"NO_PROXY", "10.0.0.5:8080"}}, "http://10.0.0.5/", "via p:1"},
      {{{"NO_PROXY", "::1"}}, "http://[::2]/", "via p:1"},
      {{{"NO_PROXY", "fd12::5"}}, "http://[fd12::5]/", "direct"},
      {{{"NO_PROXY", "[fd12::5]:8080"}}, "http://[fd12::5]:8080/", "direct"},
      {{{"NO_PROXY", "[fd12::5]:8080"}}, "http://[fd12::5]:8081/", "via p:1"},
      {{{"NO_PROXY", "10.0.0.5"}}, "http://10.0.0.5.example/", "via p:1"},
      {{{"NO_PROXY", "s:8080"}}, "http://s/", "via p:1"},
      {{{"NO_PROXY", "s:80"}}, "http://s/", "direct"},
      {{{"NO_PROXY", "s:443"}}, "https://s/", "direct"},
      {{{"NO_PROXY", "s:443"}}, "https://s:8443/", "via p:1"},
      {{{"NO_PROXY", " a.com , *"}}, "http://anything/", "direct"},
      {{{"NO_PROXY", "a.com,,b.com"}}, "http://b.com/", "direct"},
      {{{"NO_PROXY", "a.com,,b.com"}}, "http://c.com/", "via p:1"},
      {{{"NO_PROXY", "*.a.com"}}, "http://x.b.com/", "via p:1"},
      {{{"NO_PROXY", ""}, {"no_proxy", "s"}}, "http://s/", "direct"},
      {{{"NO_PROXY", "t"}, {"no_proxy", "s"}}, "http://s/", "via p:1"},
  };
  // Taken by value because the proxies are added to the row's environment. Both are set so that
  // "direct" can only come from the NO_PROXY match, whichever scheme the row uses.
  for (auto c : cases) {
    c.env["HTTP_PROXY"] = "http://p:1";
    c.env["HTTPS_PROXY"] = "http://p:1";
    EXPECT_EQ(route(config_of(c.env), c.url), c.route) << c.env["NO_PROXY"] << " " << c.url;
  }
}

// CGI passes a request's Proxy header to the program as HTTP_PROXY, so under a non-empty
// REQUEST_METHOD that variable may hold the client's value. The refusal comes before the localhost
// and NO_PROXY exceptions, but needs a proxy value that parsed. HTTPS_PROXY cannot arise from a
// header this way and keeps working.
TEST(ProxyEnv, CgiRequestMethodRefusesPlainHttpProxying) {
  const route_case cases[] = {
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://p:1"}}, "http://s/", "cgi"},
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://p:1"}}, "http://localhost/", "cgi"},
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://s/", "cgi"},
      {{{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "http://p:1"}}, "https://s/", "via p:1"},
      {{{"REQUEST_METHOD", "GET"}}, "http://s/", "direct"},
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", ":bad"}}, "http://s/", "direct"},
      {{{"REQUEST_METHOD", ""}, {"HTTP_PROXY", "http://p:1"}}, "http://s/", "via p:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(route(config_of(c.env), c.url), c.route) << c.url;
}

TEST(ProxyEnv, CarriesCredentialsAndTunnelsHttps) {
  auto cfg = config_of({{"HTTP_PROXY", "http://u:pw@p:1"}, {"HTTPS_PROXY", "http://p:2"}});
  // The empty port stands for a URL that names none.
  auto plain = cfg.select("http", "s", "");
  ASSERT_TRUE(plain.proxy);
  EXPECT_EQ(plain.proxy->authorization, "Basic dTpwdw==");
  EXPECT_FALSE(plain.proxy->tunnel);
  auto secure = cfg.select("https", "s", "");
  ASSERT_TRUE(secure.proxy);
  // Without user information in the proxy URL the header value is absent, not an encoding of empty
  // credentials.
  EXPECT_FALSE(secure.proxy->authorization);
  EXPECT_TRUE(secure.proxy->tunnel);
}

TEST(ProxyEnv, BasicAuthorizationEncoding) {
  struct auth_case {
    std::string user, password, value;
  };
  // User and password are joined by a colon before encoding, so two empty strings still encode
  // that one character. A colon inside the password is kept as it is.
  const auth_case cases[] = {
      {"u", "pw", "Basic dTpwdw=="},
      {"", "", "Basic Og=="},
      {"user", "", "Basic dXNlcjo="},
      {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"a@b", "p:q", "Basic YUBiOnA6cQ=="},
  };
  for (const auto& c : cases) EXPECT_EQ(outbound::basic_authorization(c.user, c.password), c.value) << c.user;
  // The escapes are decoded before the header is built: a%40b and p%3Aq become a@b and p:q, giving
  // the same value as the table's last row.
  auto decoded = config_of({{"HTTP_PROXY", "http://a%40b:p%3Aq@p:1"}}).select("http", "s", "");
  ASSERT_TRUE(decoded.proxy);
  EXPECT_EQ(decoded.proxy->authorization, "Basic YUBiOnA6cQ==");
}

}  // namespace
