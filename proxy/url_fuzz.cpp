// Fuzz target for URL parsing and writing, reference resolution, IP literals and the model's
// speech address built from them.
//
// The input holds up to three texts separated by newlines: an address, a reference to resolve
// against it, and an upstream path. The checks are round trips: whatever the service writes out
// (a host, a path, a resolved address, a model's URL) must read back as what it was written from,
// and a model address that was accepted once must be accepted again after it has been written.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "proxy/upstream_target.hpp"
#include "url/ip.hpp"
#include "url/url.hpp"

namespace {

using weburl::percent_decode;

bool alnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Every byte is kept from "A-Z a-z 0-9 $&+,-./:;=@_~" or is a "%XX" escape with upper-case hex.
bool only_escaped_path_bytes(std::string_view s, std::string_view kept) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !upper_hex(s[i + 1]) || !upper_hex(s[i + 2])) return false;
      i += 2;
    } else if (!alnum(c) && kept.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A path fit for a request line: no byte that would end the target or the line.
bool request_line_safe(std::string_view p) {
  for (unsigned char c : p)
    if (c <= 0x20 || c >= 0x7F || c == '?' || c == '#') return false;
  return true;
}

void check_escapes(std::string_view text) {
  std::string escaped = weburl::escape_path(text);
  FUZZ_CHECK(only_escaped_path_bytes(escaped, "$&+,-./:;=@_~"));
  FUZZ_CHECK(percent_decode(escaped) == std::string(text));

  std::string form = weburl::form_encode(text);
  FUZZ_CHECK(only_escaped_path_bytes(form, "-_.~+"));
  FUZZ_CHECK(percent_decode(form, true) == std::string(text));

  // A host written out reads back as the same host, whenever the written form is a valid address.
  for (std::string_view scheme : {"http", "ftp"}) {
    auto again = weburl::parse(std::string(scheme) + "://" + weburl::escape_host(text) + "/");
    if (again) FUZZ_CHECK(again->host == text);
  }
}

// A parsed address: its path and host as written out, and the whole address as written out, read
// back as they were.
void check_parsed(const weburl::parsed_url& u) {
  std::string path = weburl::written_path(u);
  FUZZ_CHECK(!path.empty());
  FUZZ_CHECK(request_line_safe(path));
  FUZZ_CHECK(percent_decode(path) == (u.path.empty() ? std::string("/") : u.path));

  if (!u.has_authority) return;
  std::string prefix = u.scheme.empty() ? "//" : u.scheme + "://";
  auto host_again = weburl::parse(prefix + weburl::escape_host(u.host) + "/");
  FUZZ_CHECK(host_again.has_value());
  FUZZ_CHECK(host_again->host == u.host);
  FUZZ_CHECK(host_again->hostname == u.hostname);
  FUZZ_CHECK(host_again->port == u.port);

  if (u.scheme.empty()) return;
  auto again = weburl::parse(weburl::write(u));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->scheme == u.scheme);
  FUZZ_CHECK(again->host == u.host);
  FUZZ_CHECK(again->has_userinfo == u.has_userinfo);
  FUZZ_CHECK(again->username == u.username && again->password == u.password);
  FUZZ_CHECK(again->path == (u.path.empty() ? std::string("/") : u.path));
  FUZZ_CHECK(again->query == u.query);
}

bool has_dot_segment(std::string_view path) {
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t next = path.find('/', at + 1);
    std::string_view seg = path.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    if (seg == "/." || seg == "/..") return true;
    if (next == std::string_view::npos) break;
    at = next;
  }
  return false;
}

// A reference resolved against an absolute address is an absolute address without dot segments,
// and resolving it again changes nothing.
void check_resolve(const weburl::parsed_url& base, const weburl::parsed_url& ref) {
  std::string out = weburl::resolve(base, ref);
  if (base.scheme.empty() || !base.has_authority) return;
  if (!ref.scheme.empty() && !ref.has_authority) return;  // "scheme:opaque" stands alone
  auto abs = weburl::parse(out);
  if (!abs) {
    // Only a scheme-less reference names its host by rules other than the base's scheme's.
    FUZZ_CHECK(ref.has_authority && ref.scheme.empty());
    return;
  }
  FUZZ_CHECK(!abs->scheme.empty() && abs->has_authority);
  FUZZ_CHECK(!has_dot_segment(abs->raw_path));
  FUZZ_CHECK(weburl::resolve(base, *abs) == out);
}

void check_ip(std::string_view text) {
  auto ip = weburl::parse_ip(text);
  if (!ip) return;
  if (ip->v4) {
    FUZZ_CHECK(ip->zone.empty());
    // The mapped spelling is the same address, private or not alike.
    const auto& b = ip->bytes;
    std::string dotted = std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." +
                         std::to_string(b[15]);
    FUZZ_CHECK(dotted == text);
    auto mapped = weburl::parse_ip("::ffff:" + dotted);
    FUZZ_CHECK(mapped && !mapped->v4);
    FUZZ_CHECK(weburl::same_address(*ip, *mapped));
    FUZZ_CHECK(weburl::is_private(*ip) == weburl::is_private(*mapped));
    FUZZ_CHECK(weburl::is_loopback(*ip) == weburl::is_loopback(*mapped));
    return;
  }
  // Eight full groups spell the same IPv6 address.
  static constexpr char hex[] = "0123456789abcdef";
  std::string full;
  for (std::size_t i = 0; i < 16; i += 2) {
    if (i) full += ':';
    unsigned g = static_cast<unsigned>(ip->bytes[i]) << 8 | ip->bytes[i + 1];
    for (int shift = 12; shift >= 0; shift -= 4) full += hex[(g >> shift) & 0xF];
  }
  if (text.find('%') != std::string_view::npos) {
    FUZZ_CHECK(!ip->zone.empty());
    full += "%" + ip->zone;
  }
  auto again = weburl::parse_ip(full);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->bytes == ip->bytes && again->zone == ip->zone && !again->v4);
}

// A target the relay accepted, written out as the relay writes it, is the same model address.
void check_model_url(const relay::target& t) {
  FUZZ_CHECK(t.scheme == "http" || t.scheme == "https");
  FUZZ_CHECK(!t.requestPath.empty() && t.requestPath.front() == '/');
  FUZZ_CHECK(request_line_safe(t.requestPath));
  FUZZ_CHECK(percent_decode(t.requestPath) == t.path);
  auto back = weburl::parse(relay::targetURL(t));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(relay::isLANModelAddress(*back));
  FUZZ_CHECK(back->scheme == t.scheme);
  FUZZ_CHECK(back->host == t.host);
  FUZZ_CHECK(back->hostname == t.hostname);
  FUZZ_CHECK(back->port == t.port);
  FUZZ_CHECK(back->path == t.path);
}

void check_target(std::string_view address, std::string_view upstream) {
  auto result = relay::resolveTarget(address, upstream);
  auto parsed = weburl::parse(address);
  if (auto* r = std::get_if<relay::refusal>(&result)) {
    FUZZ_CHECK(r->status == 409);
    FUZZ_CHECK(r->message == (parsed ? relay::noLANAddressMessage : relay::invalidInterfaceMessage));
    return;
  }
  FUZZ_CHECK(parsed && relay::isLANModelAddress(*parsed));
  const auto& t = std::get<relay::target>(result);
  check_model_url(t);
  relay::target voices = relay::voiceListTarget(t);
  FUZZ_CHECK(voices.path.ends_with("/voices"));
  check_model_url(voices);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzzing::as_text(data, size);
  auto nl = in.find('\n');
  std::string_view address = in.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  nl = rest.find('\n');
  std::string_view reference = rest.substr(0, nl);
  std::string_view upstream = nl == std::string_view::npos ? std::string_view("v1/audio/speech") : rest.substr(nl + 1);

  check_escapes(address);
  check_ip(address);
  auto base = weburl::parse(address);
  if (base) check_parsed(*base);
  if (auto ref = weburl::parse(reference)) {
    check_parsed(*ref);
    if (base) check_resolve(*base, *ref);
  }
  check_target(address, upstream);
  return 0;
}
