// Incremental decoder of a chunked message body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/wire.hpp"

namespace http1 {

class chunked_decoder {
 public:
  struct step {
    std::size_t consumed = 0;  // bytes of input used
    std::size_t produced = 0;  // body bytes written to the output
    bool done = false;         // the last chunk and the trailer section have been read
    bool error = false;        // malformed framing: the body cannot be read further
  };

  // Trailer lines are dropped unless `keep_trailers`; either way they may not exceed
  // `max_trailer_bytes`.
  explicit chunked_decoder(std::size_t max_trailer_bytes, bool keep_trailers = false)
      : max_trailer_(max_trailer_bytes), keep_trailers_(keep_trailers) {}

  // Decodes as much of `in` as possible into out[0, cap). A line that is not complete yet is
  // left unconsumed: call again with more input. `in` may lie in `out` itself (decoding in
  // place): the output never overtakes the input.
  step decode(std::string_view in, char* out, std::size_t cap);

  bool done() const { return state_ == state::done; }
  // The trailer fields, once done (kept ones only).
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
