/*
 * Writes the closing part of a chunked body and decodes such a body piece by piece. The decoder's
 * position lives in its members, so a body may be split between calls at any byte. Each pass of
 * the loop handles one size line, run of data, line end or trailer line, then moves the state on.
 * Unfinished lines stay unconsumed, so the caller must offer those bytes again with more behind
 * them.
 */
#include "http/chunked.hpp"

#include <algorithm>
#include <cstring>

namespace http1 {

namespace {
constexpr std::size_t max_size_line = 4096;
}  // namespace

std::string last_chunk(const fields& trailers, bool (*keep)(std::string_view name)) {
  std::string out = "0\r\n";
  for (const auto& t : trailers)
    if (keep == nullptr || keep(t.name)) append_header_line(out, t.name, t.value);
  out.append("\r\n");
  return out;
}

bool chunked_decoder::parse_size_line(std::string_view line) {
  // 1 to 16 hex digits, an optional extension, optional trailing blanks; CR LF required.
  if (line.empty() || line.back() != '\r') return false;
  line.remove_suffix(1);
  std::size_t i = 0;
  std::uint64_t size = 0;
  while (i < line.size() && hex_digit(line[i]) >= 0) {
    // A 17th digit, even after leading zeros, is refused, so the shift cannot overflow 64 bits.
    if (i == 16) return false;
    size = size * 16 + static_cast<std::uint64_t>(hex_digit(line[i]));
    ++i;
  }
  if (i == 0) return false;
  std::string_view rest = line.substr(i);
  if (auto semi = rest.find(';'); semi != std::string_view::npos) rest = rest.substr(0, semi);
  for (char c : rest)
    if (c != ' ' && c != '\t') return false;
  left_ = size;
  return true;
}

chunked_decoder::step chunked_decoder::decode(std::string_view in, char* out, std::size_t cap) {
  step s;
  // The counts reached so far stay in the step, so data decoded before the fault can still be
  // handed out.
  auto fail = [&] {
    state_ = state::failed;
    s.error = true;
    return s;
  };
  // The second condition reports done in the same call even when the closing empty line used up
  // the input.
  while (s.consumed < in.size() || state_ == state::done) {
    std::string_view rest = in.substr(s.consumed);
    switch (state_) {
      case state::size_line: {
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos) {
          if (rest.size() >= max_size_line) return fail();
          return s;
        }
        // The LF counts too: the longest line accepted is 4095 bytes, however the input is split.
        if (nl + 1 >= max_size_line || !parse_size_line(rest.substr(0, nl))) return fail();
        s.consumed += nl + 1;
        state_ = left_ == 0 ? state::trailers : state::data;
        break;
      }
      case state::data: {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        n = std::min(n, cap - s.produced);
        if (n == 0) return s;  // output full
        std::memmove(out + s.produced, rest.data(), n);  // may decode in place
        s.produced += n;
        s.consumed += n;
        left_ -= n;
        if (left_ == 0) state_ = state::data_end;
        break;
      }
      case state::data_end: {
        // A lone CR waits for its LF; another byte fails at once.
        if (rest.size() < 2) {
          if (rest[0] != '\r') return fail();
          return s;
        }
        if (rest[0] != '\r' || rest[1] != '\n') return fail();
        s.consumed += 2;
        state_ = state::size_line;
        break;
      }
      case state::trailers: {
        // Trailer lines are kept when asked for, and parsed once the section ends at an empty line;
        // dropped ones are only counted against the limit.
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos) {
          // The partial line is tested but not added, as it comes again: with 10 counted and 5
          // waiting, a limit of 14 fails.
          if (trailer_bytes_ + rest.size() > max_trailer_) return fail();
          return s;
        }
        trailer_bytes_ += nl + 1;
        if (trailer_bytes_ > max_trailer_) return fail();
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        s.consumed += nl + 1;
        if (!line.empty()) {
          if (keep_trailers_) trailer_text_.append(rest.substr(0, nl + 1));
          break;
        }
        if (keep_trailers_ && !parse_field_lines(trailer_text_, trailers_)) return fail();
        state_ = state::done;
        break;
      }
      case state::done:
        s.done = true;
        return s;
      case state::failed:
        return fail();
    }
  }
  return s;
}

}  // namespace http1
