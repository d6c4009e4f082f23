/*
 * Splits the bytes of one HTTP/1.1 reply into head, body and whatever follows, with a state
 * machine that can pause and resume at any byte. feed() appends to `pending_` and loops over the
 * states; a state either consumes its part from the front or returns to wait for more.
 * parse_head() runs when the blank line has arrived and picks the state that reads the body.
 * Errors go through fail(), after which further bytes are ignored. A reply framed by the end of
 * the connection never becomes complete here, so the caller has to notice the close itself.
 */
#include "tests/soak/reply_reader.hpp"

#include <algorithm>
#include <charconv>

namespace soak {

namespace {

constexpr std::size_t max_head = 64 * 1024;
constexpr std::size_t max_line = 1024;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whole digits only, in `base`.
std::optional<std::uint64_t> number(std::string_view s, int base) {
  std::uint64_t n = 0;
  if (s.empty()) return std::nullopt;
  // from_chars accepts no sign, blank or "0x" for an unsigned value and reports overflow through
  // `ec`. The check of `end` refuses trailing text, so "12a" in base 10 gives nullopt, not 12.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::string> reply_reader::header(std::string_view name) const {
  for (const auto& [n, v] : headers_)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

void reply_reader::fail(std::string why) {
  state_ = state::bad;
  problem_ = std::move(why);
}

std::optional<std::string> reply_reader::take_line() {
  auto eol = pending_.find("\r\n");
  if (eol == std::string::npos) {
    // Callers get nullopt for both "not yet" and "too long" and simply return; the difference is
    // in `state_`.
    if (pending_.size() > max_line) fail("line longer than " + std::to_string(max_line) + " bytes");
    return std::nullopt;
  }
  std::string line = pending_.substr(0, eol);
  pending_.erase(0, eol + 2);
  return line;
}

void reply_reader::parse_head(std::string_view head) {
  head_done_ = true;
  auto eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  // The prefix takes 9 bytes and the code the next 3, so 12 is the shortest valid line. With more,
  // byte 12 must be a space: "HTTP/1.1 2000" fails.
  if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12 ||
      (status_line.size() > 12 && status_line[12] != ' '))
    return fail("bad status line: " + std::string(status_line));
  auto code = number(status_line.substr(9, 3), 10);
  if (!code) return fail("bad status code: " + std::string(status_line));
  status_ = static_cast<int>(*code);
  // feed() passes the head with its closing blank line, so every search for CR LF succeeds and the
  // empty line ends the loop.
  for (std::size_t pos = eol + 2; pos < head.size();) {
    auto next = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, next - pos);
    pos = next + 2;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("bad header line: " + std::string(line));
    headers_.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }

  // Counted, because header() returns the first match and would hide a repeated header.
  std::size_t lengths = 0, encodings = 0;
  for (const auto& [n, v] : headers_) {
    lengths += iequals(n, "Content-Length");
    encodings += iequals(n, "Transfer-Encoding");
  }
  if (status_ < 200) return fail("interim reply " + std::to_string(status_));
  if (lengths > 1 || encodings > 1) return fail("framing header repeated");
  if (lengths == 1 && encodings == 1) return fail("both Content-Length and Transfer-Encoding");
  // These statuses carry no body whatever length was declared, so `framing_` stays none.
  if (status_ == 204 || status_ == 304) {
    state_ = state::done;
    return;
  }
  if (encodings == 1) {
    if (!iequals(*header("Transfer-Encoding"), "chunked")) return fail("transfer coding " + *header("Transfer-Encoding"));
    framing_ = framing::chunked;
    state_ = state::chunk_line;
  } else if (lengths == 1) {
    auto n = number(*header("Content-Length"), 10);
    if (!n) return fail("bad Content-Length " + *header("Content-Length"));
    framing_ = framing::length;
    declared_ = *n;
    state_ = declared_ == 0 ? state::done : state::length_body;
  } else {
    framing_ = framing::until_close;
    state_ = state::until_close;
  }
}

void reply_reader::feed(std::string_view bytes) {
  if (state_ == state::done) {
    excess_.append(bytes);
    return;
  }
  if (state_ == state::bad) return;
  pending_.append(bytes);
  for (;;) {
    switch (state_) {
      case state::head: {
        auto end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (pending_.size() > max_head) fail("head longer than " + std::to_string(max_head) + " bytes");
          return;
        }
        std::string head = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        parse_head(head);
        break;
      }
      case state::length_body: {
        // Takes no more than is still owed, so the subtraction cannot wrap. With 10 declared, 6 in
        // `body_` and 7 pending, 4 are taken and the other 3 end up in `excess_`.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pending_.size(), declared_ - body_.size()));
        body_.append(pending_, 0, n);
        pending_.erase(0, n);
        if (body_.size() < declared_) return;
        state_ = state::done;
        break;
      }
      case state::chunk_line: {
        auto line = take_line();
        if (!line) return;
        // A chunk extension is dropped: "1a;x=y" gives 26. Without a semicolon, find returns npos
        // and the whole line is kept.
        std::string_view size = std::string_view(*line).substr(0, line->find(';'));
        auto n = number(trim(size), 16);
        if (!n) return fail("bad chunk size line: " + line->substr(0, 40));
        chunk_left_ = *n;
        state_ = *n == 0 ? state::trailers : state::chunk_data;
        break;
      }
      case state::chunk_data: {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pending_.size(), chunk_left_));
        body_.append(pending_, 0, n);
        pending_.erase(0, n);
        chunk_left_ -= n;
        if (chunk_left_ > 0) return;
        state_ = state::chunk_end;
        break;
      }
      case state::chunk_end: {
        // The CR may arrive without its LF, so nothing is judged until both bytes are there.
        if (pending_.size() < 2) return;
        if (pending_.compare(0, 2, "\r\n") != 0) return fail("chunk data not followed by CR LF");
        pending_.erase(0, 2);
        state_ = state::chunk_line;
        break;
      }
      case state::trailers: {
        auto line = take_line();
        if (!line) return;
        // Trailer fields are discarded; the empty line ends the reply. For "0\r\n\r\n" that line
        // follows the zero size directly.
        if (line->empty()) state_ = state::done;
        break;
      }
      case state::until_close:
        body_.append(pending_);
        pending_.clear();
        return;
      case state::done:
        excess_.append(pending_);
        pending_.clear();
        return;
      case state::bad: return;
    }
  }
}

}  // namespace soak
