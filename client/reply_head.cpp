/*
 * Turns the text of a reply head into its status, reason and headers, then answers from those how
 * the body is framed and whether the connection closes. Both answers depend on the protocol
 * version, so the head must be parsed first.
 */
#include "client/reply_head.hpp"

namespace outbound {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

bool http11(const reply_head& h) { return h.major > 1 || (h.major == 1 && h.minor >= 1); }

}  // namespace

bool parse_reply_head(std::string_view head, reply_head& out) {
  out = reply_head{};
  auto nl = head.find('\n');
  if (nl == std::string_view::npos) return false;
  std::string_view line = head.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // "HTTP/1.1 200" is exactly 12 characters. The size is tested first, which keeps the fixed
  // indexes in range.
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || !digit(line[5]) || line[6] != '.' || !digit(line[7]) ||
      line[8] != ' ' || !digit(line[9]) || !digit(line[10]) || !digit(line[11]))
    return false;
  if (line.size() > 12 && line[12] != ' ') return false;  // a code of more than three digits
  out.major = line[5] - '0';
  out.minor = line[7] - '0';
  out.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (out.status < 100) return false;  // no such status: a malformed reply, never relayed
  // The reason starts after the space at index 12. A line that ends there leaves it empty.
  if (line.size() > 13) out.reason = std::string(line.substr(13));
  // On failure out may already hold the status line, so callers must go by the result.
  return http1::parse_field_lines(head.substr(nl + 1), out.headers);
}

body_framing reply_framing(const reply_head& h, std::string_view method) {
  return http1::message_framing(h.headers, http11(h), http1::message_role::reply_to(method, h.status));
}

bool closes_connection(const reply_head& h) { return http1::closes_connection(h.headers, http11(h)); }

}  // namespace outbound
