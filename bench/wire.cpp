#include "wire.hpp"

#include <algorithm>
#include <cctype>

#include "base/hex.hpp"

namespace bench {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Splits off the next CRLF-terminated line of a head.
std::string_view next_line(std::string_view& rest) {
  auto p = rest.find("\r\n");
  std::string_view line = rest.substr(0, p);
  rest.remove_prefix(p == std::string_view::npos ? rest.size() : p + 2);
  return line;
}

bool apply_header(message_head& h, std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim(line.substr(colon + 1));
  if (iequals(name, "content-length")) {
    auto v = decimal(value);
    if (!v) return false;
    h.content_length = *v;
  } else if (iequals(name, "transfer-encoding")) {
    h.chunked = lower(value).find("chunked") != std::string::npos;
  } else if (iequals(name, "connection")) {
    std::string v = lower(value);
    if (v.find("close") != std::string::npos) h.keep_alive = false;
    if (v.find("keep-alive") != std::string::npos) h.keep_alive = true;
  } else if (iequals(name, "x-vq-user-ticket")) {
    h.ticket = std::string(value);
  }
  return true;
}

bool apply_headers(message_head& h, std::string_view rest) {
  while (!rest.empty()) {
    std::string_view line = next_line(rest);
    if (line.empty()) break;
    if (!apply_header(h, line)) return false;
  }
  return true;
}

}  // namespace

std::size_t head_end(std::string_view data) {
  auto p = data.find("\r\n\r\n");
  return p == std::string_view::npos ? p : p + 4;
}

std::optional<message_head> parse_request_head(std::string_view head) {
  std::string_view line = next_line(head);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  message_head h;
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  h.keep_alive = version == "HTTP/1.1";
  if (!apply_headers(h, head)) return std::nullopt;
  return h;
}

std::optional<message_head> parse_reply_head(std::string_view head) {
  std::string_view line = next_line(head);
  if (line.size() < 12 || (line.substr(0, 9) != "HTTP/1.1 " && line.substr(0, 9) != "HTTP/1.0 "))
    return std::nullopt;
  auto code = decimal(line.substr(9, 3));
  if (!code || *code < 100) return std::nullopt;
  message_head h;
  h.status = static_cast<int>(*code);
  h.keep_alive = line.substr(0, 8) == "HTTP/1.1";
  if (!apply_headers(h, head)) return std::nullopt;
  return h;
}

std::string json_input(std::string_view body) {
  auto p = body.find("\"input\"");
  if (p == std::string_view::npos) return {};
  p = body.find_first_not_of(" \t\r\n:", p + 7);
  if (p == std::string_view::npos || body[p] != '"') return {};
  auto end = body.find('"', p + 1);
  if (end == std::string_view::npos) return {};
  return std::string(body.substr(p + 1, end - p - 1));
}

body_decoder body_decoder::for_request(const message_head& h) {
  if (h.chunked) return body_decoder(framing::chunked, 0);
  return body_decoder(framing::length, h.content_length > 0 ? static_cast<std::uint64_t>(h.content_length) : 0);
}

body_decoder body_decoder::for_reply(const message_head& h) {
  if (h.status == 204 || h.status == 304 || h.status < 200) return body_decoder(framing::length, 0);
  if (h.chunked) return body_decoder(framing::chunked, 0);
  if (h.content_length >= 0) return body_decoder(framing::length, static_cast<std::uint64_t>(h.content_length));
  return body_decoder(framing::until_close, 0);
}

body_decoder::body_decoder(framing f, std::uint64_t length) : framing_(f), left_(length) {
  switch (f) {
    case framing::length: state_ = length == 0 ? state::done : state::data; break;
    case framing::chunked: state_ = state::size_line; break;
    case framing::until_close: state_ = state::rest; break;
  }
}

std::size_t body_decoder::take_data(std::size_t available) {
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, available));
  left_ -= n;
  if (left_ == 0) state_ = framing_ == framing::length ? state::done : state::data_crlf;
  return n;
}

bool body_decoder::take_line(std::string_view in, std::size_t& i) {
  auto nl = in.find('\n', i);
  if (nl == std::string_view::npos) {
    line_.append(in.substr(i));
    i = in.size();
    return false;
  }
  line_.append(in.substr(i, nl - i));
  i = nl + 1;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

bool body_decoder::end_of_line() {
  std::string line = std::move(line_);
  line_.clear();
  switch (state_) {
    case state::data_crlf:
      state_ = state::size_line;
      return line.empty();
    case state::trailer_line:
      if (line.empty()) state_ = state::done;
      return true;
    case state::size_line: {
      std::string_view digits = trim(std::string_view(line).substr(0, line.find(';')));
      if (digits.empty() || digits.size() > 15) return false;
      std::uint64_t size = 0;
      for (char c : digits) {
        int v = text::hex_digit(c);
        if (v < 0) return false;
        size = size * 16 + static_cast<std::uint64_t>(v);
      }
      left_ = size;
      state_ = size == 0 ? state::trailer_line : state::data;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace bench
