#include "http/framing.hpp"

#include <charconv>
#include <limits>

namespace http1 {

namespace {

body_framing fault(body_framing f, framing_fault why) {
  f.ok = false;
  f.fault = why;
  f.kind = framing::none;
  f.length = 0;
  return f;
}

}  // namespace

bool status_has_body(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

bool reply_has_body(std::string_view request_method, int status) {
  return request_method != "HEAD" && status_has_body(status);
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto r = std::from_chars(value.data(), value.data() + value.size(), n);
  if (r.ec != std::errc{} || n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return n;
}

body_framing message_framing(const fields& f, bool http11, const message_role& role) {
  body_framing out;
  // A bodiless reply is framed by its status alone: whatever framing headers it carries describe
  // the body it would have had, so even malformed ones do not make it unreadable.
  if (role.reply && !reply_has_body(role.request_method, role.status)) return out;

  const std::string* te = nullptr;
  std::size_t te_count = 0, cl_count = 0;
  for (const auto& x : f) {
    if (x.name == "Transfer-Encoding") {
      if (te == nullptr) te = &x.value;
      ++te_count;
    } else if (x.name == "Content-Length") {
      ++cl_count;
    }
  }
  out.ambiguous = te_count > 0 && (!http11 || cl_count > 0);

  if (http11 && te_count > 0) {
    // Only one plain "chunked" is understood; anything else cannot be delimited safely, and a
    // Content-Length beside it is ignored.
    if (te_count != 1 || !has_token(*te, "chunked") || te->find(',') != std::string::npos)
      return fault(out, framing_fault::transfer_coding);
    for (const auto& x : f)
      if (x.name == "Trailer" && (has_token(x.value, "Transfer-Encoding") || has_token(x.value, "Trailer") ||
                                  has_token(x.value, "Content-Length")))
        return fault(out, framing_fault::trailer);
    out.kind = framing::chunked;
    return out;
  }

  if (cl_count == 0) {
    // A server marks the end of a reply without framing by closing; a client cannot, as it still
    // waits for the reply, so such a request has no body.
    out.kind = role.reply ? framing::until_close : framing::none;
    return out;
  }
  // Repeated Content-Length fields are tolerated only as exact copies of each other.
  const std::string* first = find_field(f, "Content-Length");
  for (const auto& x : f)
    if (x.name == "Content-Length" && x.value != *first) return fault(out, framing_fault::content_length);
  auto n = parse_content_length(*first);
  if (!n) return fault(out, framing_fault::content_length);
  out.length = *n;
  out.kind = *n == 0 ? framing::none : framing::length;
  return out;
}

bool closes_connection(const fields& f, bool http11) {
  if (http11) {
    for (const auto& x : f)
      if (x.name == "Connection" && has_token(x.value, "close")) return true;
    return false;
  }
  const std::string* c = find_field(f, "Connection");
  return c == nullptr || !has_token(*c, "keep-alive");
}

}  // namespace http1
