#include "client/h2_stream.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cstring>

#include "base/asio_errors.hpp"

namespace outbound {

using asio_errors::nothrow;
using asio_errors::make_error;

namespace bhttp = boost::beast::http;

h2_stream::h2_stream(std::shared_ptr<h2_carrier> carrier, const net::any_io_executor& ex, const request& req,
                     std::optional<clock::time_point> deadline)
    : session_(std::move(carrier)), wake_(io::loop_for(ex)), deadline_(deadline) {
  if (!req.stream) body_.assign(req.body);
  source_done_ = !req.stream;
}

h2_stream::~h2_stream() {
  disarm();
  if (id_ >= 0) session_->stream_gone(this, in_.size(), !closed_);
}

net::awaitable<bool> h2_stream::wait(std::optional<clock::time_point> until) {
  auto [ec] = co_await wake_.async_wait(until ? *until : io::no_deadline, nothrow);
  co_return ec != net::error::timed_out;
}

void h2_stream::fail(error_code ec) {
  if (!failed_) failed_ = ec;
  notify();
}

void h2_stream::reset(std::uint32_t code) {
  if (!closed_) session_->reset(id_, code);
}

void h2_stream::expire() {
  reset(NGHTTP2_CANCEL);
  fail(boost::beast::error::timeout);
}

void h2_stream::cancel() {
  fail(make_error(net::error::operation_aborted));
  reset(NGHTTP2_CANCEL);
}

net::awaitable<error_code> h2_stream::await_head(const request& req, std::optional<std::chrono::milliseconds> head_limit,
                                                 reply_head& out, bool& refused) {
  refused = false;
  std::optional<clock::time_point> head_deadline = deadline_;
  std::optional<clock::time_point> slot_deadline = head_limit ? earliest(deadline_, *head_limit) : deadline_;
  auto body_sent = [&] {
    if (head_limit) head_deadline = earliest(deadline_, *head_limit);
  };
  if (source_done_) body_sent();
  std::unique_ptr<char[]> piece;
  for (;;) {
    // Interim heads that arrived go to the reader even when the stream failed after them (a
    // backlog the reader was too slow for, say): they were the peer's, whole.
    if (!interim_.empty()) {
      reply_head h = std::move(interim_.front().head);
      interim_bytes_ -= interim_.front().bytes;
      interim_.pop_front();
      if (req.on_interim) co_await req.on_interim(h.status, h.headers);
      continue;
    }
    if (failed_) {
      refused = refused_;
      co_return failed_;
    }
    // The request body is read from its source while the peer takes it: one piece at a time.
    // Only once the stream is open: a stream refused before that has taken nothing from the
    // source and may be sent again.
    if (!source_done_ && body_.empty() && !closed_ && opened_) {
      if (!piece) piece.reset(new char[body_piece]);
      body_taken_ = true;
      auto [ec, n] = co_await req.stream->read(piece.get(), body_piece);
      if (failed_) continue;
      if (ec) {
        reset(NGHTTP2_CANCEL);
        fail(ec);
        continue;
      }
      if (n == 0) {
        source_done_ = true;
        piece.reset();
        body_sent();
      } else {
        body_.assign(piece.get(), n);
      }
      session_->resume_body(id_);
      continue;
    }
    // The head alone does not end the wait while the body is still being read from its source:
    // the source is the caller's and must not be touched after this returns.
    if (head_ && (source_done_ || closed_)) {
      out = std::move(*head_);
      head_.reset();
      co_return error_code{};
    }
    // A stream the session has not opened yet (it waits for a slot under the peer's limit) has
    // the reply-head limit running from its submission.
    bool woken = co_await wait(opened_ ? head_deadline : slot_deadline);
    if (!woken) expire();
  }
}

net::awaitable<std::pair<error_code, std::size_t>> h2_stream::read_some(char* out, std::size_t cap) {
  using result = std::pair<error_code, std::size_t>;
  for (;;) {
    if (in_.size() > 0) {
      std::size_t n = std::min(cap, in_.size());
      std::memcpy(out, in_.view().data(), n);
      in_.consume(n);
      in_.release_if_empty();  // a stream waiting for more holds no buffer
      session_->consumed(id_, n);
      co_return result{error_code{}, n};
    }
    if (failed_) co_return result{failed_, 0};
    if (ended_) {
      disarm();
      co_return result{};
    }
    bool woken = co_await wait(deadline_);
    if (!woken) expire();
  }
}

net::awaitable<std::pair<error_code, std::size_t>> h2_stream::read_ready(char* out, std::size_t cap) {
  if (in_.size() == 0 && !failed_ && !ended_)
    co_return std::pair{make_error(net::error::would_block), std::size_t{0}};
  co_return co_await read_some(out, cap);
}

net::awaitable<error_code> h2_stream::wait_readable() {
  while (in_.size() == 0 && !failed_ && !ended_) {
    bool woken = co_await wait(deadline_);
    if (!woken) expire();
  }
  co_return error_code{};
}

// ---- what the session's frames bring --------------------------------------------------------

void h2_stream::begin_block() {
  // A header block after the final head is the trailer section.
  in_trailers_ = final_seen_;
  building_ = reply_head{2, 0, 0, {}, {}};
  block_bytes_ = 0;
}

h2_stream::field_outcome h2_stream::take_field(std::string_view n, std::string_view v, std::size_t max_head) {
  head_bytes_ += n.size() + v.size() + 32;
  block_bytes_ += n.size() + v.size() + 32;
  if (head_bytes_ > max_head) {
    fail(bhttp::error::header_limit);
    return field_outcome::reset;
  }
  if (n == ":status") {
    int status = 0;
    for (char c : v) status = status * 10 + (c - '0');  // nghttp2 checked it is three digits
    if (status < 100) {  // no such status: a malformed reply, never relayed
      fail(bhttp::error::bad_status);
      return field_outcome::reset;
    }
    // A reader too slow for the heads the peer sends: this stream fails, not the session.
    if (status < 200 && interim_bytes_ >= interim_backlog) {
      fail(bhttp::error::header_limit);
      return field_outcome::reset;
    }
    building_.status = status;
    return field_outcome::taken;
  }
  if (!n.empty() && n.front() == ':') return field_outcome::taken;
  auto& target = in_trailers_ ? trailers_ : building_.headers;
  target.push_back({http1::canonical_name(n), std::string(v)});
  return field_outcome::taken;
}

void h2_stream::frame_arrived(std::uint8_t type, std::uint8_t flags) {
  // The RST_STREAM that refuses a stream arrives here too: only a head or data says more.
  if (type == NGHTTP2_HEADERS || type == NGHTTP2_DATA) heard_ = true;
  if (type == NGHTTP2_HEADERS && !in_trailers_) {
    building_.reason = http1::reason_phrase(building_.status);
    // Interim and final heads share one allowance; trailers have one of their own.
    if (building_.status < 200) {
      interim_bytes_ += block_bytes_;
      interim_.push_back({std::move(building_), block_bytes_});
    } else {
      head_ = std::move(building_);
      final_seen_ = true;
      head_bytes_ = 0;
    }
  }
  if ((type == NGHTTP2_HEADERS || type == NGHTTP2_DATA) && (flags & NGHTTP2_FLAG_END_STREAM)) ended_ = true;
  notify();
}

void h2_stream::headers_sent() {
  if (opened_) return;
  opened_ = true;
  notify();
}

h2_stream::data_outcome h2_stream::take_data(const std::uint8_t* data, std::size_t len) {
  if (failed_) return data_outcome::dropped;
  // The library hands over the frame that overruns the window before it resets the stream.
  if (in_.size() + len > stream_window) return data_outcome::overrun;
  auto space = in_.prepare(len);
  std::memcpy(space.data(), data, len);
  in_.commit(len);
  notify();
  return data_outcome::taken;
}

// Those bytes were not the peer's to send: the stream fails.
void h2_stream::overrun() {
  reset(NGHTTP2_FLOW_CONTROL_ERROR);
  fail(make_error(net::error::connection_reset));
}

void h2_stream::closed(std::uint32_t code) {
  closed_ = true;
  if (!ended_ && !failed_) {
    // REFUSED_STREAM promises the request was not processed; after a frame of its reply the
    // peer has begun, and sending it again could do its work twice.
    refused_ = code == NGHTTP2_REFUSED_STREAM && !heard_;
    // A stream closed before its end, even without an error code, is cut short.
    failed_ = code == NGHTTP2_NO_ERROR ? error_code(bhttp::error::partial_message)
                                       : make_error(net::error::connection_reset);
  }
  notify();
}

ssize_t h2_stream::fill_body(std::uint8_t* buf, std::size_t len, std::uint32_t* flags) {
  std::size_t n = std::min(len, body_.size() - body_pos_);
  std::memcpy(buf, body_.data() + body_pos_, n);
  body_pos_ += n;
  if (body_pos_ == body_.size()) {
    body_.clear();
    body_pos_ = 0;
    if (source_done_) *flags |= NGHTTP2_DATA_FLAG_EOF;
    notify();  // the body's sender may read the next piece
    if (n == 0 && !source_done_) return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

void h2_stream::connection_lost(error_code ec) {
  closed_ = true;
  if (!ended_ && !failed_) failed_ = ec;
  notify();
}

}  // namespace outbound
