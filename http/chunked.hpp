// Writing and incremental decoding of a chunked message body.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/wire.hpp"

namespace http1 {

// The line that opens a chunk of `n` bytes ("1f40\r\n"). It lives in the object, so a writer can
// gather it with the data and chunk_end without copying either: keep it alive until written.
class chunk_size_line {
 public:
  explicit chunk_size_line(std::size_t n) {
    auto r = std::to_chars(text_, text_ + 16, n, 16);
    r.ptr[0] = '\r';
    r.ptr[1] = '\n';
    size_ = static_cast<std::size_t>(r.ptr + 2 - text_);
  }
  std::string_view text() const { return {text_, size_}; }

 private:
  char text_[18];  // 16 hex digits hold any 64-bit size
  std::size_t size_;
};

// Follows the data of every chunk.
inline constexpr std::string_view chunk_end{"\r\n"};
// The last chunk of a body sent without trailers.
inline constexpr std::string_view last_chunk_alone{"0\r\n\r\n"};

// The last chunk with the trailer fields for which `keep(name)` holds (all of them without a
// filter), each value made safe as append_header_line makes it.
std::string last_chunk(const fields& trailers, bool (*keep)(std::string_view name) = nullptr);

class chunked_decoder {
 public:
  struct step {
    std::size_t consumed = 0;  // bytes of input used
    std::size_t produced = 0;  // body bytes written to the output
    bool done = false;         // the last chunk and the trailer section have been read
    bool error = false;        // malformed framing: the body cannot be read further
  };

  // Trailer lines are dropped unless `keep_trailers`, and then must be valid header lines; either
  // way the trailer section, its closing empty line included, may not exceed `max_trailer_bytes`.
  explicit chunked_decoder(std::size_t max_trailer_bytes, bool keep_trailers = false)
      : max_trailer_(max_trailer_bytes), keep_trailers_(keep_trailers) {}

  // Decodes as much of `in` as possible into out[0, cap). A line that is not complete yet is
  // left unconsumed: call again with more input. `in` may lie in `out` itself (decoding in
  // place): the output never overtakes the input.
  step decode(std::string_view in, char* out, std::size_t cap);

  bool done() const { return state_ == state::done; }
  // The trailer fields, once done; empty unless kept.
  const fields& trailers() const { return trailers_; }

 private:
  enum class state { size_line, data, data_end, trailers, done, failed };
  bool parse_size_line(std::string_view line);

  state state_ = state::size_line;
  std::uint64_t left_ = 0;
  std::size_t trailer_bytes_ = 0;
  std::size_t max_trailer_;
  bool keep_trailers_;
  std::string trailer_text_;
  fields trailers_;
};

}  // namespace http1
