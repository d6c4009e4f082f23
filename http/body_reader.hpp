// One HTTP/1 message body as it comes off a connection, for the server's requests and the
// outbound client's replies alike. Its framing alone says where it ends: a relay whose two sides
// disagree on that can be made to smuggle one message inside another.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "http/byte_buffer.hpp"
#include "http/chunked.hpp"
#include "http/framing.hpp"

namespace http1 {

namespace net = boost::asio;
using error_code = boost::system::error_code;

// How one side reads its bodies.
struct body_reading {
  std::size_t max_trailer_bytes = 0;  // the trailer section of a chunked body, at most
  bool keep_trailers = false;
  // Chunk data is decoded in the caller's buffer, read off the socket straight behind the start
  // of a framing line moved there: one copy fewer. Not for a buffer other connections read into
  // too, as their reads may land in it between this one and its decoding.
  bool in_place = false;
  std::size_t line_read = 4096;  // size of a read into the input buffer, which gathers framing lines
  std::size_t kept_buffer = 0;   // an emptied input buffer up to this size is kept for the next line
};

class body_reader {
 public:
  using result = std::pair<error_code, std::size_t>;

  body_reader() = default;  // a message without a body
  body_reader(framing kind, std::uint64_t length, const body_reading& how);

  // Read to its end.
  bool done() const { return state_ == state::done; }
  framing kind() const { return kind_; }
  // Body bytes still to come, for framing::length.
  std::uint64_t left() const { return left_; }
  // The trailer fields of a chunked body, once done; empty unless kept.
  const fields& trailers() const;

  // Reads the next body bytes into out[0, cap), taking those the connection has buffered first;
  // what follows the body stays in that buffer. Zero bytes without an error is the end of the
  // body. A framing fault (bad_chunk) or a connection ending early (partial_message) ends the
  // reading, and every later read returns the same error; would_block from the source changes
  // nothing. `Source` is the connection:
  //   byte_buffer& input();  bytes received and not yet used
  //   std::optional<result> receive_now(net::mutable_buffer);  a read done at once, or nullopt
  //   receive(net::mutable_buffer);  a read that waits: awaitable, yields the error and the count
  template <class Source>
  net::awaitable<result> read(Source& src, char* out, std::size_t cap);

 private:
  enum class state { reading, done, failed };

  std::size_t wanted(std::size_t cap) const;
  std::optional<result> take_buffered(byte_buffer& in, char* out, std::size_t cap);
  net::mutable_buffer next_read(byte_buffer& in, char* out, std::size_t cap);
  std::optional<result> received(byte_buffer& in, char* out, std::size_t cap, error_code ec, std::size_t got);
  void counted(std::size_t n);
  void settle_input(byte_buffer& in);
  result fail(error_code ec);
  result fail_after(std::size_t produced);

  framing kind_ = framing::none;
  state state_ = state::done;
  std::uint64_t left_ = 0;
  std::optional<chunked_decoder> chunks_;
  body_reading how_;
  error_code failed_;
  // The last read: into the input buffer, or into the caller's behind `moved_` bytes of a framing
  // line taken from it.
  bool into_input_ = false;
  std::size_t moved_ = 0;
};

template <class Source>
net::awaitable<body_reader::result> body_reader::read(Source& src, char* out, std::size_t cap) {
  if (state_ == state::failed) co_return result{failed_, 0};
  if (state_ == state::done || cap == 0) co_return result{};
  byte_buffer& in = src.input();
  for (;;) {
    if (auto taken = take_buffered(in, out, cap)) co_return *taken;
    net::mutable_buffer target = next_read(in, out, cap);
    result got;
    if (auto now = src.receive_now(target)) {
      got = *now;
    } else {
      auto [ec, n] = co_await src.receive(target);
      got = result{ec, n};
    }
    if (auto r = received(in, out, cap, got.first, got.second)) co_return *r;
  }
}

}  // namespace http1
