// Fuzz target for the request head and the chunked body decoder.
//
// The input is read two ways. As a head: found with find_head_end as the connection does (whole,
// and again as bytes trickle in), the first line checked with request_line_ok, then parsed with
// parse_head; an accepted head must be one the rest of the server can trust. As a chunked body:
// decoded whole, whole in place, and in pieces through a small output buffer; every way must give
// the same body, the same end and the same error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "http/chunked.hpp"
#include "http/wire.hpp"
#include "server/head.hpp"

namespace {

using fuzzing::header_value_ok;

using fuzzing::split_source;


void check_fields(const http1::fields& f) {
  for (const auto& x : f) {
    FUZZ_CHECK(http1::is_token(x.name));
    FUZZ_CHECK(http1::canonical_name(x.name) == x.name);
    FUZZ_CHECK(header_value_ok(x.value));
  }
}

std::string_view first_line(std::string_view data) {
  std::string_view line = data.substr(0, data.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

void check_head(std::string_view data, split_source& rng) {
  std::size_t scan = 0;
  const std::size_t end = http1::find_head_end(data, scan);
  FUZZ_CHECK(end <= data.size());
  FUZZ_CHECK(scan <= data.size());
  if (end != 0) FUZZ_CHECK(data[end - 1] == '\n');

  // The connection calls again with each new read, keeping `scan` between calls.
  std::size_t seen = 0, step_scan = 0, step_end = 0;
  while (step_end == 0 && seen < data.size()) {
    seen += rng.between(1, 64);
    if (seen > data.size()) seen = data.size();
    step_end = http1::find_head_end(data.substr(0, seen), step_scan);
    FUZZ_CHECK(step_scan <= seen);
  }
  FUZZ_CHECK(step_end == end);

  std::string_view head = end != 0 ? data.substr(0, end) : data;
  httpd::request_head h;
  httpd::head_refusal r = httpd::parse_head(head, h);

  // The early check of the request line refuses exactly the lines the full parse refuses as such.
  bool line_ok = httpd::request_line_ok(first_line(data));
  FUZZ_CHECK(line_ok == (r.text != "malformed request line"));

  if (r.status != 0) {
    FUZZ_CHECK(r.status == 400 || r.status == 417 || r.status == 501 || r.status == 505);
    FUZZ_CHECK(!r.text.empty());
    return;
  }
  FUZZ_CHECK(http1::is_token(h.method));
  FUZZ_CHECK(h.major == 1 || h.preface);
  check_fields(h.headers);
  for (unsigned char c : h.target) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  if (!h.target.empty() && h.target.front() == '/') FUZZ_CHECK(!h.path.empty() && h.path.front() == '/');
  if (h.chunked) {
    FUZZ_CHECK(h.http11());
    FUZZ_CHECK(h.content_length == 0);
    FUZZ_CHECK(http1::find_field(h.headers, "Content-Length") == nullptr);
  }
  if (!h.http11()) FUZZ_CHECK(http1::find_field(h.headers, "Transfer-Encoding") == nullptr);
  FUZZ_CHECK(h.content_length <= static_cast<std::uint64_t>(INT64_MAX));
  if (h.expect_continue) FUZZ_CHECK(h.http11() && h.has_body());
  if (h.ambiguous_framing || h.preface) FUZZ_CHECK(h.close_requested);
  if (h.options_star) FUZZ_CHECK(h.method == "OPTIONS" && h.target == "*");
  if (h.http11() && !h.preface && h.method != "CONNECT") FUZZ_CHECK(http1::find_field(h.headers, "Host") != nullptr);
}

struct decoded {
  std::string body;
  std::size_t consumed = 0;
  bool done = false;
  bool error = false;
  http1::fields trailers;
};

// Checks one decode call's report against what it was given.
void check_step(const http1::chunked_decoder::step& s, std::size_t in, std::size_t cap) {
  FUZZ_CHECK(s.consumed <= in);
  FUZZ_CHECK(s.produced <= cap);
  FUZZ_CHECK(s.produced <= s.consumed);
  FUZZ_CHECK(!(s.done && s.error));
}

// All of `data` at once into a buffer that can hold it all; in place when `in_place`.
decoded decode_whole(std::string_view data, std::size_t max_trailer, bool keep, bool in_place) {
  http1::chunked_decoder d(max_trailer, keep);
  decoded out;
  std::string buf(data.size(), '\0');
  std::string input(data);
  std::string_view in = in_place ? std::string_view(buf = input) : std::string_view(input);
  auto s = d.decode(in, buf.data(), buf.size());
  check_step(s, in.size(), buf.size());
  out.body.assign(buf.data(), s.produced);
  out.consumed = s.consumed;
  out.done = s.done;
  out.error = s.error;
  FUZZ_CHECK(d.done() == s.done);
  if (s.done) {
    out.trailers = d.trailers();
    // Once done, or failed, the decoder takes nothing more.
    auto again = d.decode("0\r\n\r\n", buf.data(), buf.size());
    FUZZ_CHECK(again.done && again.consumed == 0 && again.produced == 0);
  }
  if (s.error) {
    auto again = d.decode("0\r\n\r\n", buf.data(), buf.size());
    FUZZ_CHECK(again.error && again.consumed == 0 && again.produced == 0);
  }
  return out;
}

// The way a connection reads: pieces arrive, the unconsumed rest (at most an unfinished line) is
// kept in front of the next piece, and the output buffer is `cap` bytes.
decoded decode_pieces(std::string_view data, std::size_t max_trailer, bool keep, std::size_t cap, int style,
                      split_source& rng) {
  http1::chunked_decoder d(max_trailer, keep);
  decoded out;
  std::string pending;
  std::vector<char> buf(cap);
  bool stop = false;
  fuzzing::for_each_piece(data.size(), style, rng, [&](std::size_t at, std::size_t n) {
    if (stop) return;
    pending.append(data.substr(at, n));
    for (;;) {
      auto s = d.decode(pending, buf.data(), buf.size());
      check_step(s, pending.size(), buf.size());
      out.body.append(buf.data(), s.produced);
      out.consumed += s.consumed;
      pending.erase(0, s.consumed);
      if (s.error || s.done) {
        out.error = s.error;
        out.done = s.done;
        stop = true;
        return;
      }
      if (s.consumed == 0 && s.produced == 0) return;  // waits for more input
    }
  });
  if (out.done) out.trailers = d.trailers();
  return out;
}

bool same_fields(const http1::fields& a, const http1::fields& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].value != b[i].value) return false;
  return true;
}

void check_same(const decoded& a, const decoded& b) {
  FUZZ_CHECK(a.done == b.done);
  FUZZ_CHECK(a.error == b.error);
  FUZZ_CHECK(a.body == b.body);
  FUZZ_CHECK(a.consumed == b.consumed);
  FUZZ_CHECK(same_fields(a.trailers, b.trailers));
}

void check_chunked(std::string_view data, split_source& rng) {
  static constexpr std::size_t trailer_limits[] = {0, 24, 8 * 1024};
  const std::size_t max_trailer = trailer_limits[rng.between(0, 2)];
  const bool keep = rng.between(0, 1) == 1;

  decoded whole = decode_whole(data, max_trailer, keep, false);
  if (whole.done) {
    check_fields(whole.trailers);
    if (!keep) FUZZ_CHECK(whole.trailers.empty());
  }
  check_same(whole, decode_whole(data, max_trailer, keep, true));
  const int style = static_cast<int>(rng.between(0, 2));
  check_same(whole, decode_pieces(data, max_trailer, keep, rng.between(1, 40), style, rng));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzzing::as_text(data, size);
  split_source rng(in);
  check_head(in, rng);
  check_chunked(in, rng);
  return 0;
}
