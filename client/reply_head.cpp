#include "client/reply_head.hpp"

#include <charconv>
#include <limits>

namespace outbound {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool parse_length(std::string_view v, std::uint64_t& out) {
  if (v.empty()) return false;
  for (char c : v)
    if (!digit(c)) return false;
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  return r.ec == std::errc{} && out <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

bool parse_reply_head(std::string_view head, reply_head& out) {
  out = reply_head{};
  auto nl = head.find('\n');
  if (nl == std::string_view::npos) return false;
  std::string_view line = head.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !digit(line[5]) || line[6] != '.' || !digit(line[7]) ||
      line[8] != ' ' || !digit(line[9]) || !digit(line[10]) || !digit(line[11]))
    return false;
  if (line.size() > 12 && line[12] != ' ') return false;  // a code of more than three digits
  out.major = line[5] - '0';
  out.minor = line[7] - '0';
  out.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (line.size() > 13) out.reason = std::string(line.substr(13));
  return http1::parse_field_lines(head.substr(nl + 1), out.headers);
}

body_framing reply_framing(const reply_head& h, std::string_view method) {
  body_framing f;
  if (method == "HEAD" || (h.status >= 100 && h.status < 200) || h.status == 204 || h.status == 304) return f;
  bool http11 = h.major > 1 || (h.major == 1 && h.minor >= 1);
  std::size_t te = 0;
  const std::string* te_value = nullptr;
  for (const auto& x : h.headers)
    if (x.name == "Transfer-Encoding" && http11) {
      ++te;
      te_value = &x.value;
    }
  if (te > 0) {
    // Only one plain "chunked" is understood; anything else cannot be delimited safely.
    if (te != 1 || !http1::has_token(*te_value, "chunked") || te_value->find(',') != std::string::npos) {
      f.ok = false;
      return f;
    }
    for (const auto& x : h.headers)
      if (x.name == "Trailer" && (http1::has_token(x.value, "Transfer-Encoding") ||
                                  http1::has_token(x.value, "Trailer") || http1::has_token(x.value, "Content-Length"))) {
        f.ok = false;
        return f;
      }
    f.kind = framing::chunked;
    return f;
  }
  const std::string* first = http1::find_field(h.headers, "Content-Length");
  if (first == nullptr) {
    f.kind = framing::until_close;
    return f;
  }
  for (const auto& x : h.headers)
    if (x.name == "Content-Length" && x.value != *first) f.ok = false;
  if (!f.ok || !parse_length(*first, f.length)) {
    f.ok = false;
    return f;
  }
  f.kind = f.length == 0 ? framing::none : framing::length;
  return f;
}

bool closes_connection(const reply_head& h) {
  bool http11 = h.major > 1 || (h.major == 1 && h.minor >= 1);
  const std::string* c = http1::find_field(h.headers, "Connection");
  if (http11) {
    for (const auto& x : h.headers)
      if (x.name == "Connection" && http1::has_token(x.value, "close")) return true;
    return false;
  }
  return c == nullptr || !http1::has_token(*c, "keep-alive");
}

}  // namespace outbound
