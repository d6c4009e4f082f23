// Fuzz target for the outbound client's reading of a reply head: the status line, the header
// lines and the body framing they announce.
//
// An accepted head must hold what the client relies on (three-digit status, canonical names,
// values that cannot start a new line), and its framing must agree with the server's own reading
// of the same framing headers on a request, so that both sides of the relay delimit a body alike.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/reply_head.hpp"
#include "fuzz/check.hpp"
#include "http/wire.hpp"
#include "server/head.hpp"

namespace {

using fuzzing::header_value_ok;

using outbound::body_framing;
using outbound::framing;


void check_framing(const outbound::reply_head& h, std::string_view method, const body_framing& f) {
  bool bodiless = method == "HEAD" || (h.status >= 100 && h.status < 200) || h.status == 204 || h.status == 304;
  if (bodiless) FUZZ_CHECK(f.ok && f.kind == framing::none);
  if (!f.ok) return;
  FUZZ_CHECK((f.kind == framing::length) == (f.length > 0));
  FUZZ_CHECK(f.length <= static_cast<std::uint64_t>(INT64_MAX));
  bool http11 = h.major > 1 || (h.major == 1 && h.minor >= 1);
  if (f.kind == framing::chunked) FUZZ_CHECK(http11);
  if (f.kind == framing::until_close) FUZZ_CHECK(http1::find_field(h.headers, "Content-Length") == nullptr);
}

// The same framing headers on a POST request, read by the server. Only a 200 reply to a POST is
// comparable, and only while the request is refused for nothing but its framing.
void compare_with_request(const outbound::reply_head& h, const body_framing& f) {
  if (h.status != 200 || h.major != 1) return;
  std::string req = "POST / HTTP/1." + std::to_string(h.minor) + "\r\nHost: fuzz.test\r\n";
  for (const auto& x : h.headers) {
    if (x.name != "Transfer-Encoding" && x.name != "Content-Length" && x.name != "Trailer") continue;
    req += x.name + ": " + x.value + "\r\n";
  }
  req += "\r\n";
  httpd::request_head rh;
  httpd::head_refusal r = httpd::parse_head(req, rh);
  bool framing_refused = r.text == "malformed body framing" || r.text == "unsupported transfer encoding";
  if (r.status != 0 && !framing_refused) return;
  FUZZ_CHECK(f.ok == (r.status == 0));
  if (!f.ok) return;
  FUZZ_CHECK((f.kind == framing::chunked) == rh.chunked);
  if (!rh.chunked) FUZZ_CHECK(f.length == rh.content_length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzzing::as_text(data, size);

  // The client parses what find_head_end delimits; a head cut short is parsed too, as a peer's
  // last bytes before it closed might be.
  std::size_t scan = 0;
  std::size_t end = http1::find_head_end(in, scan);
  FUZZ_CHECK(end <= in.size());
  std::string_view head = end != 0 ? in.substr(0, end) : in;

  outbound::reply_head h;
  if (!outbound::parse_reply_head(head, h)) return 0;
  FUZZ_CHECK(h.status >= 100 && h.status <= 999);
  FUZZ_CHECK(h.major >= 0 && h.major <= 9 && h.minor >= 0 && h.minor <= 9);
  FUZZ_CHECK(h.reason.find('\n') == std::string::npos);
  for (const auto& x : h.headers) {
    FUZZ_CHECK(http1::is_token(x.name));
    FUZZ_CHECK(http1::canonical_name(x.name) == x.name);
    FUZZ_CHECK(header_value_ok(x.value));
  }

  for (std::string_view method : {"GET", "POST", "HEAD"}) {
    body_framing f = outbound::reply_framing(h, method);
    check_framing(h, method, f);
    if (method == "POST") compare_with_request(h, f);
  }
  (void)outbound::closes_connection(h);
  return 0;
}
