#include "server/head.hpp"

#include "http/framing.hpp"

namespace httpd {

using namespace http1;

namespace {

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Percent-decodes; false on a "%" not followed by two hex digits.
bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool host_char(unsigned char c) {
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case '-': case '.': case ':': case ';': case '=': case '[': case ']': case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

bool valid_host(std::string_view h) {
  for (unsigned char c : h)
    if (!host_char(c)) return false;
  return true;
}

struct version {
  int major = 0, minor = 0;
};

bool parse_version(std::string_view v, version& out) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  out.major = v[5] - '0';
  out.minor = v[7] - '0';
  return true;
}

struct line_parts {
  std::string_view method, target, version;
};

bool split_request_line(std::string_view line, line_parts& p) {
  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  p.method = line.substr(0, sp1);
  p.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  p.version = line.substr(sp2 + 1);
  return true;
}

// Splits the request target into decoded path and raw query; false when it is malformed.
bool parse_target(std::string_view method, std::string_view t, request_head& out) {
  for (unsigned char c : t)
    if (is_control(c)) return false;
  if (t == "*") {
    out.path.assign(1, '*');  // not = "*": GCC 12 at -O2 warns falsely (-Wrestrict) on that
    return true;
  }
  std::string_view rest = t;
  if (t.empty() || t.front() != '/') {
    if (method == "CONNECT") return valid_host(t);  // authority form: no path
    auto colon = t.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
      unsigned char c = static_cast<unsigned char>(t[i]);
      bool letter = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
      if (!letter && !(i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
    }
    rest = t.substr(colon + 3);
    auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (!valid_host(authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1)))
      return false;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  auto q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) out.query = std::string(rest.substr(q + 1));
  return percent_decode(raw_path, out.path);
}

std::size_t count_fields(const fields& f, std::string_view canonical) {
  std::size_t n = 0;
  for (const auto& x : f) n += x.name == canonical;
  return n;
}

void erase_fields(fields& f, std::string_view canonical) {
  std::erase_if(f, [&](const field& x) { return x.name == canonical; });
}

// Transfer-Encoding and Content-Length rules; status 0 when the framing is acceptable. The
// framing fields the body was not framed by are dropped, so nothing after this layer can read the
// body the other way.
int apply_framing(request_head& h) {
  body_framing f = message_framing(h.headers, h.http11(), message_role::request());
  // A request carrying both framings, or one an HTTP/1.0 peer may have framed differently, could
  // hide a second request inside its body for a peer that reads it the other way: whatever it
  // is framed as here, its connection ends after the reply.
  h.ambiguous_framing = f.ambiguous;
  if (!h.http11()) erase_fields(h.headers, "Transfer-Encoding");
  if (f.fault == framing_fault::transfer_coding) return 501;
  if (!f.ok) return 400;
  h.chunked = f.kind == framing::chunked;
  h.content_length = f.length;
  if (h.chunked) erase_fields(h.headers, "Content-Length");
  return 0;
}

// The first Expect value either asks for "100-continue" or cannot be met.
bool expect_ok(request_head& h) {
  const std::string* e = find_field(h.headers, "Expect");
  if (e == nullptr || e->empty()) return true;
  if (!has_token(*e, "100-continue")) return false;
  h.expect_continue = h.http11() && h.has_body();
  return true;
}

}  // namespace

bool request_line_ok(std::string_view line) {
  line_parts p;
  version v;
  return split_request_line(line, p) && is_token(p.method) &&
         (p.version == "HTTP/1.1" || p.version == "HTTP/1.0" || parse_version(p.version, v));
}

head_refusal parse_head(std::string_view head, request_head& out) {
  out = request_head{};
  auto nl = head.find('\n');
  std::string_view line = strip_cr(head.substr(0, nl));
  line_parts p;
  version v;
  if (!split_request_line(line, p) || !is_token(p.method) || !parse_version(p.version, v))
    return {400, "malformed request line"};
  out.method = std::string(p.method);
  out.target = std::string(p.target);
  out.major = v.major;
  out.minor = v.minor;
  if (!parse_target(p.method, p.target, out)) return {400, "malformed request target"};
  if (!parse_field_lines(head.substr(nl + 1), out.headers)) return {400, "malformed header line"};
  if (count_fields(out.headers, "Host") > 1) return {400, "too many Host headers"};

  if (int s = apply_framing(out); s == 501) return {501, "unsupported transfer encoding"};
  else if (s != 0) return {400, "malformed body framing"};

  out.preface = out.method == "PRI" && out.target == "*" && v.major == 2 && v.minor == 0 &&
                out.headers.empty();
  if (v.major != 1 && !out.preface) return {505, "unsupported protocol version"};

  const std::string* host = find_field(out.headers, "Host");
  if (host == nullptr && out.http11() && out.method != "CONNECT" && !out.preface)
    return {400, "missing required Host header"};
  if (host != nullptr && !valid_host(*host)) return {400, "malformed Host header"};

  if (!expect_ok(out)) return {417, "expectation failed"};

  out.close_requested = closes_connection(out.headers, out.http11());
  if (out.preface || out.ambiguous_framing) out.close_requested = true;
  out.options_star = out.method == "OPTIONS" && out.target == "*";
  return {};
}

}  // namespace httpd
