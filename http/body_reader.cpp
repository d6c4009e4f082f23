#include "http/body_reader.hpp"

#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cstring>
#include <string_view>

#include "io/would_block.hpp"

namespace http1 {

namespace bhttp = boost::beast::http;

body_reader::body_reader(framing kind, std::uint64_t length, const body_reading& how)
    : kind_(kind), state_(state::reading), left_(kind == framing::length ? length : 0), how_(how) {
  if (kind_ == framing::chunked) chunks_.emplace(how.max_trailer_bytes, how.keep_trailers);
  if (kind_ == framing::none || (kind_ == framing::length && left_ == 0)) state_ = state::done;
}

const fields& body_reader::trailers() const {
  static const fields none;
  return chunks_ ? chunks_->trailers() : none;
}

std::size_t body_reader::wanted(std::size_t cap) const {
  return kind_ == framing::length ? static_cast<std::size_t>(std::min<std::uint64_t>(cap, left_)) : cap;
}

void body_reader::counted(std::size_t n) {
  if (kind_ == framing::length && (left_ -= n) == 0) state_ = state::done;
}

// While framing lines are gathered in the input buffer, the next read goes into it again; else
// an emptied buffer goes unless it is small enough to keep for the next unfinished line.
void body_reader::settle_input(byte_buffer& in) {
  bool gathering = kind_ == framing::chunked && !how_.in_place && state_ == state::reading;
  if (!gathering && in.capacity() > how_.kept_buffer) in.release_if_empty();
}

body_reader::result body_reader::fail(error_code ec) {
  state_ = state::failed;
  failed_ = ec;
  return {ec, 0};
}

// The chunks decoded before a framing fault are the body's, as much as they would have been
// had the fault come in a later read: they are handed out, and the fault is the next read's.
body_reader::result body_reader::fail_after(std::size_t produced) {
  fail(bhttp::error::bad_chunk);
  return produced > 0 ? result{error_code{}, produced} : result{failed_, 0};
}

std::optional<body_reader::result> body_reader::take_buffered(byte_buffer& in, char* out, std::size_t cap) {
  if (in.size() == 0) return std::nullopt;
  if (kind_ != framing::chunked) {
    std::size_t n = std::min(wanted(cap), in.size());
    std::memcpy(out, in.view().data(), n);
    in.consume(n);
    counted(n);
    settle_input(in);
    return result{error_code{}, n};
  }
  auto step = chunks_->decode(in.view(), out, cap);
  in.consume(step.consumed);
  if (step.error) {
    settle_input(in);
    return fail_after(step.produced);
  }
  if (chunks_->done()) state_ = state::done;
  settle_input(in);
  if (step.produced > 0 || done()) return result{error_code{}, step.produced};
  return std::nullopt;
}

// Nothing is buffered but, in a chunked body, the start of a framing line.
net::mutable_buffer body_reader::next_read(byte_buffer& in, char* out, std::size_t cap) {
  moved_ = 0;
  into_input_ = false;
  // Nothing buffered: read straight into the caller's buffer.
  if (kind_ != framing::chunked) return net::buffer(out, wanted(cap));
  std::size_t kept = in.size();
  if (!how_.in_place || kept * 2 >= cap) {
    // A long framing line for a small caller buffer is gathered in the input buffer too.
    into_input_ = true;
    return in.prepare(how_.line_read);
  }
  // The line goes in front of the caller's buffer, the socket is read straight in behind it, and
  // the chunk is decoded in place.
  if (kept > 0) std::memcpy(out, in.view().data(), kept);
  in.consume(kept);
  settle_input(in);
  moved_ = kept;
  return net::buffer(out + kept, cap - kept);
}

std::optional<body_reader::result> body_reader::received(byte_buffer& in, char* out, std::size_t cap, error_code ec,
                                                         std::size_t got) {
  if (io::would_block(ec)) {
    // Nothing yet: the unfinished line goes back where it was.
    if (moved_ > 0) {
      auto space = in.prepare(moved_);
      std::memcpy(space.data(), out, moved_);
      in.commit(moved_);
    }
    return result{ec, 0};
  }
  if (kind_ == framing::until_close && (ec == net::error::eof || (!ec && got == 0))) {
    state_ = state::done;
    return result{};
  }
  if (!ec && got == 0) ec = net::error::eof;  // a read of nothing without waiting is the end
  if (ec) return fail(ec == net::error::eof ? error_code(bhttp::error::partial_message) : ec);
  if (kind_ != framing::chunked) {
    counted(got);
    return result{error_code{}, got};
  }
  if (into_input_) {
    in.commit(got);
    return std::nullopt;
  }
  std::size_t total = moved_ + got;
  auto step = chunks_->decode(std::string_view(out, total), out, cap);
  if (step.error) return fail_after(step.produced);
  if (step.consumed < total) {
    auto space = in.prepare(total - step.consumed);
    std::memcpy(space.data(), out + step.consumed, total - step.consumed);
    in.commit(total - step.consumed);
  }
  if (chunks_->done()) state_ = state::done;
  if (step.produced > 0 || done()) return result{error_code{}, step.produced};
  return std::nullopt;
}

}  // namespace http1
