// HTTP/1.1 as the tests, the soak and the benchmark read and write it: header fields, chunks, and
// a reply followed as its bytes arrive. Nothing here comes from the service's own HTTP code, so a
// fault there cannot hide behind a reader that shares it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct header_field {
  std::string name{};   // as sent
  std::string value{};  // without the spaces and tabs around it
};

// ASCII letters compared without regard to case.
bool iequals_ascii(std::string_view a, std::string_view b);
// Without the spaces and tabs at either end.
std::string_view trim_ows(std::string_view s);

// The header lines of a request or reply head; its first line is skipped, and so is a line
// without a colon: what a stand-in records, whatever a client sent.
std::vector<header_field> parse_header_fields(std::string_view head);
// First value of `name`, compared without regard to case.
std::optional<std::string> find_header(const std::vector<header_field>& fields, std::string_view name);
// Whether the comma-separated `value` holds `token`, compared without regard to case.
bool has_token(std::string_view value, std::string_view token);
// The size on a chunk-size line ("1a;ext\r\n" gives 26); nullopt when it is not hex.
std::optional<std::size_t> chunk_size(std::string_view line);
// One chunk of a chunked body: size line, data, CR LF. The last chunk is "0\r\n\r\n".
std::string chunk(std::string_view data);

// Offset just past the CR LF CR LF that ends a head, or npos while it has not arrived.
std::size_t head_end(std::string_view bytes);
// The field lines of a head after its first line, through the empty line; nullopt (with the
// reason in `problem`) when one is not "name: value".
std::optional<std::vector<header_field>> parse_field_lines(std::string_view head, std::string* problem = nullptr);

struct reply_head {
  int status = 0;
  bool http11 = true;                  // false for an HTTP/1.0 status line
  std::string status_line{};           // without its CR LF
  std::vector<header_field> fields{};  // in order

  std::optional<std::string> header(std::string_view name) const { return find_header(fields, name); }
};
// A reply's head through its empty line: "HTTP/1.1" or "HTTP/1.0", a three-digit status, field
// lines. Nullopt (with the reason in `problem`) for anything else.
std::optional<reply_head> parse_reply_head(std::string_view head, std::string* problem = nullptr);

// Follows a body's framing as its bytes arrive: hands the payload to a sink, keeps chunked
// framing and trailers out of it, and tells where the body ends. Every framing line must end in
// CR LF and a chunk's data must be followed by exactly CR LF.
class body_decoder {
 public:
  enum class framing { none, length, chunked, until_close };

  explicit body_decoder(framing f = framing::none, std::uint64_t length = 0);
  // How a reply's body is framed: none for a 1xx, 204 or 304 reply and for the reply to a HEAD
  // request; chunked when Transfer-Encoding says so; then Content-Length; else until the close.
  // Nullopt (with the reason in `problem`) when the fields do not frame it one clear way: a
  // framing field twice, both of them, another transfer coding, or a length that is no number.
  static std::optional<body_decoder> for_reply(const reply_head& head, bool head_request = false,
                                               std::string* problem = nullptr);

  framing kind() const { return framing_; }
  std::uint64_t declared_length() const { return declared_; }
  bool done() const { return state_ == state::done; }
  bool ends_at_close() const { return framing_ == framing::until_close; }
  bool malformed() const { return state_ == state::bad; }
  const std::string& problem() const { return problem_; }
  // Payload bytes handed to the sink so far.
  std::uint64_t payload() const { return payload_; }
  // The trailer lines of a chunked body, each with its CR LF.
  const std::string& trailers() const { return trailers_; }

  // Takes the next bytes and hands their payload to sink(std::string_view). Returns how many were
  // used (what follows the body's end belongs to the next message), or nullopt once malformed.
  template <class Sink>
  std::optional<std::size_t> feed(std::string_view in, Sink&& sink) {
    std::size_t i = 0;
    while (i < in.size() && state_ != state::done) {
      if (state_ == state::bad) return std::nullopt;
      if (state_ == state::data || state_ == state::rest) {
        std::size_t n = state_ == state::rest ? in.size() - i : take_data(in.size() - i);
        sink(in.substr(i, n));
        payload_ += n;
        i += n;
        continue;
      }
      step(in, i);
    }
    if (state_ == state::bad) return std::nullopt;
    return i;
  }

 private:
  enum class state { data, data_cr, data_lf, size_line, trailer_line, rest, done, bad };
  static constexpr std::size_t max_line = 8192;

  std::size_t take_data(std::size_t available);
  // Takes framing bytes (chunk lines, the CR LF after a chunk's data) from in[i...].
  void step(std::string_view in, std::size_t& i);
  void end_of_line(std::string line);
  void fail(std::string why);

  framing framing_;
  state state_;
  std::uint64_t declared_ = 0;
  std::uint64_t left_ = 0;
  std::uint64_t payload_ = 0;
  std::string line_;
  std::string trailers_;
  std::string problem_;
};

// A chunked body decoded: its data so far, and whether its last chunk and trailers have arrived.
struct dechunked {
  std::string data;
  bool ended = false;
  bool malformed = false;
};
dechunked dechunk(std::string_view chunked_body);

// Follows one HTTP/1.1 reply as its bytes arrive and says whether it is complete, still open or
// malformed. A cut reply never passes for a complete one, wherever the cut falls.
class reply_reader {
 public:
  using framing = body_decoder::framing;
  struct rules {
    bool head_request = false;  // the reply to HEAD: no body, whatever its fields say
    bool interim = false;       // a 1xx reply is a complete reply of its own, not a fault
    bool http10 = false;        // an HTTP/1.0 status line is no fault (the answer to an HTTP/1.0 request)
  };

  reply_reader() = default;
  explicit reply_reader(rules r) : rules_(r) {}

  // Takes the next bytes of the connection. Bytes after a complete reply are kept in excess().
  void feed(std::string_view bytes);

  bool head_done() const { return head_.has_value(); }
  bool complete() const { return body_ && body_->done(); }
  bool malformed() const { return !problem_.empty(); }
  // What was wrong, once malformed.
  const std::string& problem() const { return problem_; }

  int status() const { return head_ ? head_->status : 0; }
  const std::string& status_line() const;
  // Status line through the empty line, as it arrived.
  const std::string& head() const { return raw_head_; }
  const std::vector<header_field>& fields() const;
  // First value of `name`, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  framing body_framing() const { return body_ ? body_->kind() : framing::none; }
  std::uint64_t declared_length() const { return body_ ? body_->declared_length() : 0; }
  // The body's data so far, chunked framing removed.
  const std::string& body() const { return data_; }
  const std::string& trailers() const;
  const std::string& excess() const { return excess_; }

 private:
  static constexpr std::size_t max_head = 1024 * 1024;
  void fail(std::string why);

  rules rules_{};
  std::string pending_;
  std::string raw_head_;
  std::optional<reply_head> head_;
  std::optional<body_decoder> body_;
  std::string data_;
  std::string excess_;
  std::string problem_;
};

}  // namespace testing_support
