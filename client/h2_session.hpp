// HTTP/2 on a TLS connection (libnghttp2 does the framing, HPACK and flow control). One session
// per connection carries many exchanges at once, each on a stream of its own (h2_stream); the
// session's reader and writer run beside the exchanges, hand each stream what its frames bring,
// and tell the pool when the connection can take no more streams or has none open.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "client/h2_stream.hpp"
#include "client/request.hpp"
#include "client/transport.hpp"
#include "io/event.hpp"
#include "io/timer.hpp"
#include "url/url.hpp"

struct nghttp2_session;

namespace outbound {

class pool;

class h2_session final : public std::enable_shared_from_this<h2_session>, public h2_carrier {
 public:
  // Takes over a connection whose TLS handshake chose h2 and starts reading and writing on it.
  static std::shared_ptr<h2_session> start(std::unique_ptr<connection> c, pool* home, const profile& p);
  ~h2_session();
  h2_session(const h2_session&) = delete;
  h2_session& operator=(const h2_session&) = delete;

  const std::string& key() const { return key_; }
  // Not going away, not broken, and below the peer's limit of concurrent streams. Until the peer's
  // SETTINGS arrive its limit is unknown, and one stream is all a session opens.
  bool can_open_stream() const { return room() > 0; }
  // How many more streams it can open now.
  std::size_t room() const;
  // The peer's SETTINGS have arrived: until then the room is that of one stream.
  bool settings_known() const { return settings_seen_; }
  std::size_t open_streams() const { return streams_.size(); }
  // Ends the connection; streams still open fail.
  void close();
  // The pool is going away: the session closes once its last stream has ended.
  void detach();

  // Opens a stream carrying `req` (its in-memory body is copied; a streamed body is read by
  // h2_stream::await_head). Null when the session cannot take another stream.
  std::unique_ptr<h2_stream> open(const request& req, const weburl::parsed_url& u, const profile& p);

 private:
  struct callbacks;

  h2_session(std::unique_ptr<connection> c, pool* home, std::size_t max_head);
  net::awaitable<void> read_loop();
  // Feeds what the connection holds now to nghttp2; false once the session is over.
  net::awaitable<bool> read_burst();
  net::awaitable<void> write_loop();
  void flush();
  void settled();
  void fail_all(error_code ec);
  h2_stream* find(std::int32_t id) const;

  // What its streams ask of it (h2_carrier).
  void consumed(std::int32_t id, std::size_t n) override;
  void resume_body(std::int32_t id) override;
  void reset(std::int32_t id, std::uint32_t code) override;
  void stream_gone(h2_stream* s, std::size_t unread, bool open) override;

  std::unique_ptr<connection> conn_;
  nghttp2_session* ng_ = nullptr;
  pool* home_;
  std::string key_;
  std::size_t max_head_;
  io::event write_wake_;
  io::timer idle_timer_;
  bool settings_seen_ = false;  // the peer's SETTINGS have arrived
  std::string out_;
  std::map<std::int32_t, h2_stream*> streams_;
  error_code error_;
  bool dead_ = false;
  bool going_away_ = false;
};

}  // namespace outbound
