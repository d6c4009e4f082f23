// What a request's head carries on each version: the fields the client writes itself, which of
// the request's own fields go along, and in which order and form.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/request_headers.hpp"

namespace {

// A streamed body whose length is not known in advance.
class unknown_length : public outbound::body_source {
 public:
  // The missing length is what calls for Transfer-Encoding: chunked on HTTP/1.1 in place of a
  // Content-Length.
  std::optional<std::uint64_t> length() const override { return std::nullopt; }
  // Reports no error and zero bytes. The tests here only build heads, so the content does not
  // matter.
  boost::asio::awaitable<std::pair<outbound::error_code, std::size_t>> read(char*, std::size_t) override {
    co_return std::pair<outbound::error_code, std::size_t>{};
  }
};

// Keeps the order and puts one field on each line, so a single string comparison covers names,
// values, order and any field too many.
std::string text_of(const http1::fields& f) {
  std::string out;
  for (const auto& x : f) out += x.name + ": " + x.value + "\n";
  return out;
}

// One request, as HTTP/1.1 writes it and as HTTP/2 lists it.
TEST(RequestHeads, EachVersionWritesTheSameRequestItsOwnWay) {
  // Requests hold only a pointer to this, so it is declared outside the loop that builds them.
  unknown_length stream;
  struct case_t {
    const char* what;
    std::string method, url;
    http1::fields headers;
    bool streamed;
    outbound::profile profile;
    std::optional<std::string> plain_proxy_authorization;  // through a plain proxy with these credentials
    // Names are written capitalised by word and the caller's fields sorted in that form: "B" (66)
    // comes before "_x" (95).
    std::string h1_head;
    // Names are lower case and sorted that way, so the same two fields swap places: "_x" (95)
    // comes before "b" (98).
    std::string h2_fields;
  };
  // In the first row Host and Trailer are dropped on both versions, the host being taken from the
  // URL. "TE: trailers, deflate" goes out whole on HTTP/1.1 but shrinks to "trailers" on HTTP/2.
  // The empty Accept-Encoding is written on HTTP/1.1 next to the client's own gzip, while HTTP/2
  // lists only the gzip.
  const case_t cases[] = {
      {"hop-by-hop fields stay on HTTP/1.1; HTTP/2 keeps only TE: trailers and a chosen encoding",
       "POST",
       "http://10.0.0.2:8080/v1/x?y=1",
       {{"x-b", "2"}, {"Connection", "close"}, {"TE", "trailers, deflate"}, {"Accept-Encoding", ""},
        {"Host", "elsewhere"}, {"Trailer", "X-Sum"}, {"a", "1"}, {"User-Agent", "ua/2"}, {"upgrade", "h2c"}},
       true,
       outbound::model_profile(),
       std::nullopt,
       "POST /v1/x?y=1 HTTP/1.1\r\nHost: 10.0.0.2:8080\r\nUser-Agent: ua/2\r\nTransfer-Encoding: chunked\r\n"
       "A: 1\r\nAccept-Encoding: \r\nConnection: close\r\nTe: trailers, deflate\r\nUpgrade: h2c\r\nX-B: 2\r\n"
       "Accept-Encoding: gzip\r\n\r\n",
       ":method: POST\n:scheme: http\n:authority: 10.0.0.2:8080\n:path: /v1/x?y=1\nuser-agent: ua/2\n"
       "a: 1\nte: trailers\nx-b: 2\naccept-encoding: gzip\n"},
      {"an empty User-Agent silences the profile's; a Range leaves the encoding alone; a plain proxy "
       "gets the absolute form and its credentials",
       "GET",
       "http://model.lan/p",
       {{"User-Agent", ""}, {"Range", "bytes=0-1"}},
       false,
       outbound::lookup_profile(),
       "Basic dTpw",
       "GET http://model.lan/p HTTP/1.1\r\nHost: model.lan\r\nProxy-Authorization: Basic dTpw\r\n"
       "Range: bytes=0-1\r\n\r\n",
       ":method: GET\n:scheme: http\n:authority: model.lan\n:path: /p\nrange: bytes=0-1\n"},
      {"HEAD asks for no encoding itself and a caller's goes as given; the zone leaves the host",
       "HEAD",
       "http://[fe80::1%25eth0]:8080/",
       {{"accept-encoding", "br"}},
       false,
       outbound::lookup_profile(),
       std::nullopt,
       "HEAD / HTTP/1.1\r\nHost: [fe80::1]:8080\r\nUser-Agent: speech-proxy/1.0\r\nAccept-Encoding: br\r\n\r\n",
       ":method: HEAD\n:scheme: http\n:authority: [fe80::1]:8080\n:path: /\nuser-agent: speech-proxy/1.0\n"
       "accept-encoding: br\n"},
      {"an empty POST announces its length; each version sorts names in the form it writes them",
       "POST",
       "http://10.0.0.2/",
       {{"b", "1"}, {"_x", "2"}},
       false,
       outbound::model_profile(),
       std::nullopt,
       "POST / HTTP/1.1\r\nHost: 10.0.0.2\r\nContent-Length: 0\r\nB: 1\r\n_x: 2\r\nAccept-Encoding: gzip\r\n\r\n",
       ":method: POST\n:scheme: http\n:authority: 10.0.0.2\n:path: /\ncontent-length: 0\n_x: 2\nb: 1\n"
       "accept-encoding: gzip\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    outbound::request q;
    q.method = c.method;
    q.url = c.url;
    q.headers = c.headers;
    // Without a stream the body is the request's empty string. That gives the POST row a
    // Content-Length of 0 and the GET and HEAD rows no length at all.
    if (c.streamed) q.stream = &stream;
    auto u = weburl::parse(q.url);
    ASSERT_TRUE(u);
    // Left empty, this means a direct connection, and the request line then carries only the path
    // and query.
    std::optional<outbound::proxy_choice> proxy;
    if (c.plain_proxy_authorization)
      proxy = outbound::proxy_choice{*weburl::parse("http://proxy.lan:3128"), "proxy.lan", "3128", false,
                                     c.plain_proxy_authorization};
    auto plan = outbound::plan_head(q, *u, proxy, c.profile);
    EXPECT_EQ(plan.text, c.h1_head);
    // The sender has to frame the body the way the head announces it. The only streamed body here
    // has no known length, so streamed and chunked coincide.
    EXPECT_EQ(plan.chunked_body, c.streamed);
    // No proxy is passed here, which is why the HTTP/2 list in the proxy row has neither the
    // absolute form nor the credentials.
    EXPECT_EQ(text_of(outbound::h2_request_fields(q, *u, c.profile)), c.h2_fields);
  }
}

// Connection, Keep-Alive, Transfer-Encoding and Upgrade belong to a single HTTP/1.1 connection and
// are not allowed in HTTP/2, so a caller's copies must not get through. Host gives way to
// :authority.
TEST(H2RequestFields, PseudoHeadersFirstAndNoConnectionSpecificFields) {
  outbound::request q;
  q.method = "POST";
  q.url = "https://10.0.0.2:8443/v1/audio/speech?x=1";
  q.body = "{}";
  q.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"},  {"Connection", "keep-alive"},
               {"Keep-Alive", "5"},                  {"Transfer-Encoding", "chunked"}, {"Upgrade", "h2c"},
               {"Host", "elsewhere"},                {"Te", "trailers, deflate"},     {"X-Custom", "v"}};
  auto p = outbound::model_profile();
  auto f = outbound::h2_request_fields(q, *weburl::parse(q.url), p);
  // The order is pseudo-headers, then the length (2, from the body "{}"), then the caller's fields
  // sorted by name, then the client's own Accept-Encoding. The caller listed Content-Type before
  // Authorization, so the sorting shows.
  const http1::fields expected = {
      {":method", "POST"},           {":scheme", "https"},          {":authority", "10.0.0.2:8443"},
      {":path", "/v1/audio/speech?x=1"}, {"content-length", "2"},   {"authorization", "Bearer k"},
      {"content-type", "application/json"}, {"te", "trailers"},     {"x-custom", "v"},
      {"accept-encoding", "gzip"}};
  // Fatal, because the loop below indexes both lists with one counter. It also catches a forbidden
  // field that slipped through.
  ASSERT_EQ(f.size(), expected.size());
  for (std::size_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(f[i].name, expected[i].name) << i;
    EXPECT_EQ(f[i].value, expected[i].value) << i;
  }

  // A lookup: the profile's User-Agent, no body and so no length; a caller's own
  // Accept-Encoding goes out as given and the client leaves the decoding to it.
  outbound::request g;
  g.url = "https://db.internal/q";
  g.headers = {{"Accept-Encoding", "br"}};
  auto lf = outbound::h2_request_fields(g, *weburl::parse(g.url), outbound::lookup_profile());
  // Judges by the first field of that name and does not look for a second one.
  auto has = [&](const std::string& n, const std::string& v) {
    for (auto& x : lf)
      if (x.name == n) return x.value == v;
    return false;
  };
  EXPECT_TRUE(has("user-agent", "speech-proxy/1.0"));
  EXPECT_TRUE(has("accept-encoding", "br"));
  // The method was not set on this request, so GET is its default.
  EXPECT_TRUE(has(":method", "GET"));
  for (auto& x : lf) EXPECT_NE(x.name, "content-length");
}

}  // namespace
