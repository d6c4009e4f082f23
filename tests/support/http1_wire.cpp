/*
 * Parses HTTP/1.x text in two ways: leniently, where odd lines are skipped, and strictly, where
 * the first fault ends the parse with a reason. reply_reader buffers bytes until the head's empty
 * line, parses the head strictly, then has body_decoder choose a framing and passes it the
 * remaining bytes. body_decoder is a state machine that keeps its place between feeds, so input
 * may be cut at any byte. Once malformed, neither class recovers.
 */
#include "tests/support/http1_wire.hpp"

#include <algorithm>
#include <charconv>

namespace testing_support {

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string_view without_eol(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Whole digits only, in `base`.
std::optional<std::uint64_t> whole_number(std::string_view s, int base) {
  std::uint64_t n = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

void set_problem(std::string* problem, std::string why) {
  if (problem) *problem = std::move(why);
}

}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because std::equal reads as many characters from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<header_field> parse_header_fields(std::string_view head) {
  std::vector<header_field> out;
  // pos stays on the LF before the line being read. The length next - pos therefore takes in the
  // line's own LF, which without_eol drops along with a CR, so lines ending in a bare LF are read
  // as well.
  for (auto pos = head.find('\n'); pos != std::string_view::npos && pos + 1 < head.size();) {
    auto next = head.find('\n', pos + 1);
    std::string_view line = without_eol(head.substr(pos + 1, next == std::string_view::npos ? next : next - pos));
    pos = next;
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      out.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return out;
}

std::optional<std::string> find_header(const std::vector<header_field>& fields, std::string_view name) {
  for (const auto& f : fields)
    if (iequals_ascii(f.name, name)) return f.value;
  return std::nullopt;
}

bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    if (iequals_ascii(trim_ows(value.substr(0, comma)), token)) return true;
    // Dropping everything through the comma makes the loop end: "a, b" leaves " b", which is
    // trimmed when compared, and a value without a comma becomes empty.
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return false;
}

std::optional<std::size_t> chunk_size(std::string_view line) {
  auto size = whole_number(trim_ows(line.substr(0, line.find_first_of(";\r\n"))), 16);
  if (!size) return std::nullopt;
  return static_cast<std::size_t>(*size);
}

std::string chunk(std::string_view data) {
  char hex[32];
  auto [end, ec] = std::to_chars(hex, hex + sizeof hex, data.size(), 16);
  (void)ec;
  return std::string(hex, end) + "\r\n" + std::string(data) + "\r\n";
}

std::size_t head_end(std::string_view bytes) {
  auto p = bytes.find("\r\n\r\n");
  return p == std::string_view::npos ? p : p + 4;
}

std::optional<std::vector<header_field>> parse_field_lines(std::string_view head, std::string* problem) {
  std::vector<header_field> out;
  auto eol = head.find("\r\n");
  // Starts after the first line's CR LF; a head without one has no field lines and gives an empty
  // list, not an error.
  for (std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2; pos < head.size();) {
    auto next = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, next == std::string_view::npos ? next : next - pos);
    pos = next == std::string_view::npos ? head.size() : next + 2;
    if (line.empty()) break;
    auto colon = line.find(':');
    // A colon at index 0 means an empty name, which is refused just like a missing colon.
    if (colon == std::string_view::npos || colon == 0) {
      set_problem(problem, "bad header line: " + std::string(line));
      return std::nullopt;
    }
    out.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return out;
}

std::optional<reply_head> parse_reply_head(std::string_view head, std::string* problem) {
  reply_head out;
  out.status_line = std::string(head.substr(0, head.find("\r\n")));
  std::string_view line = out.status_line;
  bool known = line.starts_with("HTTP/1.1 ") || line.starts_with("HTTP/1.0 ");
  // The version and its space fill indexes 0 to 8, the status 9 to 11, so index 12 must be a space
  // or the line must end there. "HTTP/1.1 200" passes without a reason phrase; "HTTP/1.1 2000"
  // does not.
  if (!known || line.size() < 12 || (line.size() > 12 && line[12] != ' ')) {
    set_problem(problem, "bad status line: " + out.status_line);
    return std::nullopt;
  }
  auto code = whole_number(line.substr(9, 3), 10);
  if (!code || *code < 100) {
    set_problem(problem, "bad status code: " + out.status_line);
    return std::nullopt;
  }
  out.status = static_cast<int>(*code);
  out.http11 = line.starts_with("HTTP/1.1 ");
  auto fields = parse_field_lines(head, problem);
  if (!fields) return std::nullopt;
  out.fields = std::move(*fields);
  return out;
}

// ---- body_decoder ----

body_decoder::body_decoder(framing f, std::uint64_t length) : framing_(f), declared_(length), left_(length) {
  switch (f) {
    case framing::none: state_ = state::done; break;
    // A zero length must start out done: feed does nothing without input, so a reply with no body
    // bytes would otherwise stay open.
    case framing::length: state_ = length == 0 ? state::done : state::data; break;
    case framing::chunked: state_ = state::size_line; break;
    // The rest state has no way to done, so done() stays false for such a body and the caller has
    // to take the connection's close as its end.
    case framing::until_close: state_ = state::rest; break;
  }
}

std::optional<body_decoder> body_decoder::for_reply(const reply_head& head, bool head_request, std::string* problem) {
  std::size_t lengths = 0, encodings = 0;
  for (const auto& f : head.fields) {
    lengths += iequals_ascii(f.name, "Content-Length");
    encodings += iequals_ascii(f.name, "Transfer-Encoding");
  }
  // These checks come before the bodiless cases, so contradictory framing fields are refused even
  // on a HEAD or 204 reply. Past them each count is 0 or 1, which is why the header lookups below
  // can be dereferenced.
  if (lengths > 1 || encodings > 1) {
    set_problem(problem, "framing header repeated");
    return std::nullopt;
  }
  if (lengths == 1 && encodings == 1) {
    set_problem(problem, "both Content-Length and Transfer-Encoding");
    return std::nullopt;
  }
  if (head_request || head.status < 200 || head.status == 204 || head.status == 304) return body_decoder();
  if (encodings == 1) {
    std::string coding = *head.header("Transfer-Encoding");
    if (iequals_ascii(coding, "chunked")) return body_decoder(framing::chunked);
    set_problem(problem, "transfer coding " + coding);
    return std::nullopt;
  }
  if (lengths == 1) {
    std::string length = *head.header("Content-Length");
    if (auto n = whole_number(length, 10)) return body_decoder(framing::length, *n);
    set_problem(problem, "bad Content-Length " + length);
    return std::nullopt;
  }
  return body_decoder(framing::until_close);
}

std::size_t body_decoder::take_data(std::size_t available) {
  // The minimum is taken in 64 bits so that a large left_ is not narrowed first; the result is at
  // most available and so fits size_t. With 10 bytes left and 4 available it takes 4 and stays in
  // the data state; taking the last byte moves on to done or to the chunk's closing CR.
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, available));
  left_ -= n;
  if (left_ == 0) state_ = framing_ == framing::length ? state::done : state::data_cr;
  return n;
}

void body_decoder::fail(std::string why) {
  state_ = state::bad;
  problem_ = std::move(why);
}

// Called by feed only with i < in.size(). Each call uses at least one byte or fails, which keeps
// feed's loop moving.
void body_decoder::step(std::string_view in, std::size_t& i) {
  switch (state_) {
    case state::data_cr:
    case state::data_lf: {
      // CR and LF have a state each because they may arrive in separate feeds.
      char want = state_ == state::data_cr ? '\r' : '\n';
      if (in[i] != want) return fail("chunk data not followed by CR LF");
      ++i;
      state_ = state_ == state::data_cr ? state::data_lf : state::size_line;
      return;
    }
    case state::size_line:
    case state::trailer_line: {
      auto nl = in.find('\n', i);
      // line_ carries an unfinished line over to the next feed: "1" and then "a\r\n" build "1a\r".
      // The LF is not stored, but the CR is and counts towards max_line.
      line_.append(in.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i));
      i = nl == std::string_view::npos ? in.size() : nl + 1;
      // Tested before the return for a missing LF, so a line that never ends cannot grow without
      // limit across feeds.
      if (line_.size() > max_line) return fail("line longer than " + std::to_string(max_line) + " bytes");
      if (nl == std::string_view::npos) return;
      std::string line = std::move(line_);
      line_.clear();
      if (line.empty() || line.back() != '\r') return fail("framing line not ended by CR LF");
      line.pop_back();
      return end_of_line(std::move(line));
    }
    default: return fail("no framing bytes expected here");
  }
}

void body_decoder::end_of_line(std::string line) {
  if (state_ == state::trailer_line) {
    if (line.empty()) state_ = state::done;
    else trailers_ += line + "\r\n";
    return;
  }
  // Anything from the semicolon on is a chunk extension and is ignored. Size 0 marks the last
  // chunk and leads to the trailers, where an empty line ends the body, so "0\r\n\r\n" passes
  // through both states.
  auto size = whole_number(trim_ows(std::string_view(line).substr(0, line.find(';'))), 16);
  if (!size) return fail("bad chunk size line: " + line.substr(0, 40));
  left_ = *size;
  state_ = *size == 0 ? state::trailer_line : state::data;
}

dechunked dechunk(std::string_view chunked_body) {
  dechunked out;
  body_decoder body(body_decoder::framing::chunked);
  // The count feed returns is not needed: bytes after the body's end are ignored, and a body cut
  // short leaves both ended and malformed false.
  body.feed(chunked_body, [&out](std::string_view d) { out.data.append(d); });
  out.ended = body.done();
  out.malformed = body.malformed();
  return out;
}

// ---- reply_reader ----

void reply_reader::fail(std::string why) { problem_ = std::move(why); }

void reply_reader::feed(std::string_view bytes) {
  if (malformed()) return;
  if (complete()) {
    excess_.append(bytes);
    return;
  }
  // Declared outside the block below because bytes is pointed at it there and read after the block
  // ends.
  std::string after_head;
  if (!head_) {
    pending_.append(bytes);
    // The search covers all of pending_, not just the new bytes, so an empty line split between
    // two feeds is still found.
    std::size_t end = head_end(pending_);
    if (end == std::string::npos) {
      if (pending_.size() > max_head) fail("head longer than " + std::to_string(max_head) + " bytes");
      return;
    }
    raw_head_ = pending_.substr(0, end);
    after_head = pending_.substr(end);
    pending_.clear();
    std::string why;
    head_ = parse_reply_head(raw_head_, &why);
    if (!head_) return fail(why);
    // The parser accepts both versions and any status from 100 up; rules_ narrows that here. head_
    // stays set after these failures, so status() and fields() still answer for a refused reply.
    if (!head_->http11 && !rules_.http10) return fail("bad status line: " + head_->status_line);
    if (head_->status < 200 && !rules_.interim) return fail("interim reply " + std::to_string(head_->status));
    // A bodiless reply gets a decoder that is already done, so the feed below uses 0 bytes and the
    // rest goes to excess_. With interim allowed, a 200 reply sent right behind a 100 ends up
    // there.
    body_ = body_decoder::for_reply(*head_, rules_.head_request, &why);
    if (!body_) return fail(why);
    bytes = after_head;
  }
  auto used = body_->feed(bytes, [this](std::string_view d) { data_.append(d); });
  if (!used) return fail(body_->problem());
  excess_.append(bytes.substr(*used));
}

const std::string& reply_reader::status_line() const {
  // Static because a reference is returned, which must stay valid after the call when there is no
  // head yet.
  static const std::string none;
  return head_ ? head_->status_line : none;
}

const std::vector<header_field>& reply_reader::fields() const {
  static const std::vector<header_field> none;
  return head_ ? head_->fields : none;
}

std::optional<std::string> reply_reader::header(std::string_view name) const { return find_header(fields(), name); }

const std::string& reply_reader::trailers() const {
  static const std::string none;
  return body_ ? body_->trailers() : none;
}

}  // namespace testing_support
