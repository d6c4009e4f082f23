// HTTP/2 on a TLS connection (libnghttp2 does the framing, HPACK and flow control). One session
// per connection carries many exchanges at once, each on a stream of its own; the session's reader
// and writer run beside the exchanges, which wait on their own stream only.
//
// What a stream may hold: the reply body bytes that arrived and were not read yet. Each stream's
// receive window is `stream_window` bytes and is opened again only as the reader takes bytes out,
// so a slow reader (a slow browser behind the relay) makes the peer stop sending instead of making
// the stream hold more. A stream with nothing unread holds no buffer at all. Reply heads are not
// flow-controlled: all heads of one exchange share the reply-head allowance, and a head that
// arrives while interim ones still wait for their reader stops the session's reader until they
// are taken.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "client/body.hpp"
#include "client/codec.hpp"
#include "client/reply_head.hpp"
#include "client/request.hpp"
#include "client/transport.hpp"

struct nghttp2_session;

namespace outbound {

class pool;
class h2_stream;

// The most reply body bytes one stream can hold unread.
inline constexpr std::uint32_t stream_window = 64 * 1024;

class h2_session : public std::enable_shared_from_this<h2_session> {
 public:
  // Takes over a connection whose TLS handshake chose h2 and starts reading and writing on it.
  static std::shared_ptr<h2_session> start(std::unique_ptr<connection> c, pool* home, const profile& p);
  ~h2_session();
  h2_session(const h2_session&) = delete;
  h2_session& operator=(const h2_session&) = delete;

  const std::string& key() const { return key_; }
  // Not going away, not broken, and below the peer's limit of concurrent streams. Until the peer's
  // SETTINGS arrive its limit is unknown, and one stream is all a session opens.
  bool can_open_stream() const;
  // This session's dial is announced in the pool (other exchanges wait for it): the announcement
  // ends once the peer's SETTINGS are known, or the session fails, or `limit` has passed, so the
  // exchanges that waited open streams up to the peer's real limit, or dial for themselves.
  void settle_dial(std::chrono::milliseconds limit);
  std::size_t open_streams() const { return streams_.size(); }
  // Ends the connection; streams still open fail.
  void close();
  // The pool is going away: the session closes once its last stream has ended.
  void detach();

  // Opens a stream carrying `req` (its in-memory body is copied; a streamed body is read by
  // h2_stream::await_head). Null when the session cannot take another stream.
  std::unique_ptr<h2_stream> open(const request& req, const weburl::parsed_url& u, const profile& p);

 private:
  friend class h2_stream;
  struct callbacks;

  h2_session(std::unique_ptr<connection> c, pool* home, std::size_t max_head);
  net::awaitable<void> read_loop();
  net::awaitable<void> write_loop();
  void flush();
  void settled();
  void fail_all(error_code ec);
  void forget(h2_stream* s);
  // The reader goes on once `s`, which holds it, has taken its waiting interim heads or is gone.
  void release_reading(const h2_stream* s);
  h2_stream* find(std::int32_t id) const;

  std::unique_ptr<connection> conn_;
  nghttp2_session* ng_ = nullptr;
  pool* home_;
  std::string key_;
  std::size_t max_head_;
  net::steady_timer write_wake_;
  net::steady_timer read_wake_;
  net::steady_timer idle_timer_;
  h2_stream* held_by_ = nullptr;  // a stream whose interim heads wait for a slow reader
  net::steady_timer settle_timer_;
  bool settings_seen_ = false;  // the peer's SETTINGS have arrived
  bool dial_announced_ = false;
  std::string out_;
  std::map<std::int32_t, h2_stream*> streams_;
  error_code error_;
  bool dead_ = false;
  bool going_away_ = false;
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
  friend class h2_session;
  friend struct h2_session::callbacks;
  h2_stream(std::shared_ptr<h2_session> s, std::optional<clock::time_point> deadline);

  std::size_t unread() const { return in_.size(); }
  // Waits until notified or until `until`; false when `until` passed first.
  net::awaitable<bool> wait(std::optional<clock::time_point> until);
  void notify() { wake_.cancel(); }
  void fail(error_code ec);
  void reset(std::uint32_t code);
  // The deadline passed: the stream is given up.
  void expire();

  std::shared_ptr<h2_session> session_;
  std::int32_t id_ = -1;
  net::steady_timer wake_;
  std::optional<clock::time_point> deadline_;

  // Request body: bytes handed to the session and not yet framed; `source_done` once all are here.
  std::string body_;
  std::size_t body_pos_ = 0;
  bool source_done_ = true;

  // Reply heads as they arrive.
  reply_head building_;
  std::size_t head_bytes_ = 0;
  std::deque<reply_head> interim_;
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
  bool refused_ = false;
  error_code failed_;
};

// The exchange on a new stream of `session`. `reused`: the session served earlier exchanges, so
// one that cannot take this stream after all is no reason to fail the request.
net::awaitable<codec_reply> h2_exchange(std::shared_ptr<h2_session> session, const request& req,
                                        const weburl::parsed_url& u, const profile& p, cancel_binding cancel,
                                        bool reused);

}  // namespace outbound
