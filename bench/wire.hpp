#pragma once
// HTTP/1.1 framing, just enough for the stand-ins and the load generator. Kept apart from the
// service's own HTTP code on purpose: the harness must not share the code it measures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

struct message_head {
  std::string method;  // requests only
  std::string target;  // requests only
  int status = 0;      // replies only
  std::int64_t content_length = -1;
  bool chunked = false;
  bool keep_alive = true;
  std::string ticket;  // X-Vq-User-Ticket, checked by the lookup stand-in
};

// Offset just past the blank line that ends a head, or npos while the head is incomplete.
std::size_t head_end(std::string_view data);
std::optional<message_head> parse_request_head(std::string_view head);
std::optional<message_head> parse_reply_head(std::string_view head);

// The value of the first "input" member of a JSON body, read by plain search: the harness
// writes these bodies itself and only needs the text back.
std::string json_input(std::string_view body);

// Incremental body decoder. feed() hands payload bytes to sink(std::string_view) and returns
// how many input bytes it used (bytes after the end of the body belong to the next message),
// or nullopt when the framing is broken.
class body_decoder {
 public:
  enum class framing { length, chunked, until_close };

  static body_decoder for_request(const message_head& h);
  static body_decoder for_reply(const message_head& h);

  bool done() const { return state_ == state::done; }
  bool ends_at_close() const { return framing_ == framing::until_close; }
  std::uint64_t payload() const { return payload_; }

  template <class Sink>
  std::optional<std::size_t> feed(std::string_view in, Sink&& sink) {
    std::size_t i = 0;
    while (i < in.size() && state_ != state::done) {
      if (state_ == state::data || state_ == state::rest) {
        std::size_t n = state_ == state::rest ? in.size() - i : take_data(in.size() - i);
        sink(in.substr(i, n));
        payload_ += n;
        i += n;
        continue;
      }
      if (!take_line(in, i)) {
        if (line_.size() > max_line) return std::nullopt;
        break;
      }
      if (!end_of_line()) return std::nullopt;
    }
    return i;
  }

 private:
  enum class state { data, data_crlf, size_line, trailer_line, rest, done };
  static constexpr std::size_t max_line = 8192;

  body_decoder(framing f, std::uint64_t length);
  std::size_t take_data(std::size_t available);
  bool take_line(std::string_view in, std::size_t& i);
  bool end_of_line();

  framing framing_;
  state state_;
  std::uint64_t left_ = 0;
  std::uint64_t payload_ = 0;
  std::string line_;
};

}  // namespace bench
