// One exchange on an HTTP/2 session: the request body as the peer takes it, the reply heads and
// the reply body as they arrive. The session it runs on hands it what each frame brings; the
// exchange waits on its own stream only.
//
// What a stream may hold: the reply body bytes that arrived and were not read yet. Each stream's
// receive window is `stream_window` bytes and is opened again only as the reader takes bytes out,
// so a slow reader (a slow browser behind the relay) makes the peer stop sending instead of making
// the stream hold more. A stream with nothing unread holds no buffer at all. Reply heads are not
// flow-controlled: all heads of one exchange share the reply-head allowance, and the interim heads
// waiting for a slow reader are a small backlog: a head that would grow it past
// `interim_backlog` fails that stream alone. The session's reader never stops for one stream,
// so its other streams flow on.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/body.hpp"
#include "client/reply_head.hpp"
#include "client/request.hpp"
#include "client/transport.hpp"
#include "io/event.hpp"

namespace outbound {

class h2_session;
class h2_stream;

// The most reply body bytes one stream can hold unread.
inline constexpr std::uint32_t stream_window = 64 * 1024;
// The most interim head bytes one stream holds for its reader before another such head fails it
// (one head is always taken, within the reply-head allowance).
inline constexpr std::size_t interim_backlog = 64 * 1024;

// What a stream asks of the session that carries it. Nothing is sent once the session's
// connection is gone.
class h2_carrier {
 public:
  // `n` bytes of stream `id`'s reply body were read: its window and the connection's open again
  // by as much.
  virtual void consumed(std::int32_t id, std::size_t n) = 0;
  // The next piece of stream `id`'s request body, or its end, is ready to go out.
  virtual void resume_body(std::int32_t id) = 0;
  // Stream `id` is reset with `code`.
  virtual void reset(std::int32_t id, std::uint32_t code) = 0;
  // `s` goes away with `unread` body bytes nobody will read; `open`: the peer has not closed it,
  // so it is cancelled.
  virtual void stream_gone(h2_stream* s, std::size_t unread, bool open) = 0;

 protected:
  ~h2_carrier() = default;
};

class h2_stream final : public body_stream, public cancellable {
 public:
  ~h2_stream() override;

  // Sends what is left of the request body and waits for the final reply head; interim heads go
  // to the request's on_interim on the way. `head_limit` counts from the end of the request body.
  // `refused` tells that the peer never processed the request, so it may be sent again.
  net::awaitable<error_code> await_head(const request& req, std::optional<std::chrono::milliseconds> head_limit,
                                        reply_head& out, bool& refused);
  // Nothing was read from the request's body source, so the request can be sent again whole.
  bool body_untouched() const { return !body_taken_; }

  net::awaitable<std::pair<error_code, std::size_t>> read_some(char* out, std::size_t cap) override;
  net::awaitable<std::pair<error_code, std::size_t>> read_ready(char* out, std::size_t cap) override;
  net::awaitable<error_code> wait_readable() override;
  bool ready() override { return unread() > 0 || ended_ || failed_; }
  bool complete() const override { return ended_ && unread() == 0 && !failed_; }
  const http1::fields& trailers() const override { return trailers_; }
  void cancel() override;

 private:
  // The session opens streams and hands them what its frames bring, through what follows.
  friend class h2_session;
  // An in-memory request body is copied; a streamed one is read by await_head.
  h2_stream(std::shared_ptr<h2_carrier> carrier, const net::any_io_executor& ex, const request& req,
            std::optional<clock::time_point> deadline);

  // What a header field did to the stream: taken, or the stream failed and is reset.
  enum class field_outcome { taken, reset };
  // What became of a DATA frame's bytes: taken, or nobody will read them, or they overran the
  // stream's window.
  enum class data_outcome { taken, dropped, overrun };

  // A header block starts.
  void begin_block();
  field_outcome take_field(std::string_view name, std::string_view value, std::size_t max_head);
  // A frame for this stream arrived, of nghttp2's `type` with `flags`.
  void frame_arrived(std::uint8_t type, std::uint8_t flags);
  // The request's HEADERS went out.
  void headers_sent();
  data_outcome take_data(const std::uint8_t* data, std::size_t len);
  // The peer sent past the stream's window.
  void overrun();
  // The peer, or nghttp2, closed the stream with `code`.
  void closed(std::uint32_t code);
  // Frames the request body into buf[0, len): nghttp2's data source.
  ssize_t fill_body(std::uint8_t* buf, std::size_t len, std::uint32_t* flags);
  // The session's connection is gone.
  void connection_lost(error_code ec);

  std::size_t unread() const { return in_.size(); }
  // Waits until notified or until `until`; false when `until` passed first.
  net::awaitable<bool> wait(std::optional<clock::time_point> until);
  void notify() { wake_.notify(); }
  void fail(error_code ec);
  void reset(std::uint32_t code);
  // The deadline passed: the stream is given up.
  void expire();

  std::shared_ptr<h2_carrier> session_;
  std::int32_t id_ = -1;
  io::event wake_;
  std::optional<clock::time_point> deadline_;

  // Request body: bytes handed to the session and not yet framed; `source_done` once all are here.
  std::string body_;
  std::size_t body_pos_ = 0;
  bool source_done_ = true;

  // Reply heads as they arrive.
  reply_head building_;
  std::size_t head_bytes_ = 0;
  std::size_t block_bytes_ = 0;  // of the head being received
  struct waiting_head {
    reply_head head;
    std::size_t bytes;
  };
  std::deque<waiting_head> interim_;
  std::size_t interim_bytes_ = 0;  // what interim_ holds
  std::optional<reply_head> head_;
  bool final_seen_ = false;
  bool in_trailers_ = false;
  http1::fields trailers_;

  bool opened_ = false;  // its HEADERS went out: the session had a slot for it
  bool body_taken_ = false;  // something was read from the request's body source

  // Reply body bytes not read yet.
  http1::byte_buffer in_;
  bool ended_ = false;   // END_STREAM arrived
  bool closed_ = false;  // the stream is closed on the session
  bool heard_ = false;    // a frame of this stream arrived: the peer has begun to process it
  bool refused_ = false;  // refused before any frame of it arrived: safe to send again
  error_code failed_;
};

}  // namespace outbound
