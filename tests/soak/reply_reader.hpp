// Follows one HTTP/1.1 reply as its bytes arrive and says whether it is complete, still open or
// malformed. The soak judges the service's framing with it, so it shares no code with the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace soak {

class reply_reader {
 public:
  enum class framing { none, length, chunked, until_close };

  // Takes the next bytes of the connection. Bytes after a complete reply are kept in excess().
  void feed(std::string_view bytes);

  bool head_done() const { return head_done_; }
  bool complete() const { return state_ == state::done; }
  bool malformed() const { return state_ == state::bad; }
  // What was wrong, once malformed.
  const std::string& problem() const { return problem_; }

  int status() const { return status_; }
  // First value of `name`, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  framing body_framing() const { return framing_; }
  std::uint64_t declared_length() const { return declared_; }
  // The body's data so far, chunked framing removed.
  const std::string& body() const { return body_; }
  const std::string& excess() const { return excess_; }

 private:
  enum class state { head, length_body, chunk_line, chunk_data, chunk_end, trailers, until_close, done, bad };

  void parse_head(std::string_view head);
  void fail(std::string why);
  // Takes a CR LF terminated line off the front of `pending_`; nullopt until one is there.
  std::optional<std::string> take_line();

  state state_ = state::head;
  std::string pending_;
  std::string problem_;
  bool head_done_ = false;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  framing framing_ = framing::none;
  std::uint64_t declared_ = 0;
  std::uint64_t chunk_left_ = 0;
  std::string body_;
  std::string excess_;
};

}  // namespace soak
