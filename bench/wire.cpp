/*
 * Reads HTTP/1.1 request heads and decides how bodies are framed and whether connections stay
 * open. parse_request_head() fills a request_head, from which request_body() picks the decoder;
 * keeps_alive() applies the same connection rules to replies. json_input() works separately, on a
 * body already collected.
 */
#include "wire.hpp"

namespace bench {

namespace {

using testing_support::has_token;
using testing_support::iequals_ascii;

std::optional<std::int64_t> decimal(std::string_view s) {
  // Eighteen digits always fit in 64 signed bits, so the loop cannot overflow.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::optional<request_head> parse_request_head(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  // With a single space both searches find the same one, and the line is refused. "GET /a
  // HTTP/1.1" gives 3 and 6, so the target is the two characters between.
  if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  auto fields = testing_support::parse_field_lines(head);
  if (!fields) return std::nullopt;
  request_head h;
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  h.keep_alive = version == "HTTP/1.1";
  for (const auto& [name, value] : *fields) {
    if (iequals_ascii(name, "content-length")) {
      auto v = decimal(value);
      if (!v) return std::nullopt;
      h.content_length = *v;
    } else if (iequals_ascii(name, "transfer-encoding")) {
      h.chunked = has_token(value, "chunked");
    } else if (iequals_ascii(name, "connection")) {
      // keep-alive is tested second, so it wins when both tokens are present.
      if (has_token(value, "close")) h.keep_alive = false;
      if (has_token(value, "keep-alive")) h.keep_alive = true;
    } else if (iequals_ascii(name, "x-vq-user-ticket")) {
      h.ticket = value;
    } else if (iequals_ascii(name, "host")) {
      h.host = value;
    }
  }
  return h;
}

body_decoder request_body(const request_head& h) {
  // Chunked framing takes precedence over any Content-Length. Without either, content_length is
  // still -1 and the body is zero bytes long.
  if (h.chunked) return body_decoder(body_decoder::framing::chunked);
  return body_decoder(body_decoder::framing::length,
                      h.content_length > 0 ? static_cast<std::uint64_t>(h.content_length) : 0);
}

bool keeps_alive(const reply_head& h) {
  auto connection = h.header("Connection");
  bool keep = h.http11;
  if (connection && has_token(*connection, "close")) keep = false;
  if (connection && has_token(*connection, "keep-alive")) keep = true;
  return keep;
}

std::string json_input(std::string_view body) {
  auto p = body.find("\"input\"");
  if (p == std::string_view::npos) return {};
  // Seven is the length of "input" with its quotes. The value runs to the next quote and escapes
  // are not undone: {"input":"hi"} yields hi.
  p = body.find_first_not_of(" \t\r\n:", p + 7);
  if (p == std::string_view::npos || body[p] != '"') return {};
  auto end = body.find('"', p + 1);
  if (end == std::string_view::npos) return {};
  return std::string(body.substr(p + 1, end - p - 1));
}

}  // namespace bench
