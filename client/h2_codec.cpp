#include "client/h2_codec.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cstring>

#include "base/asio_errors.hpp"
#include "client/pool.hpp"
#include "client/request_headers.hpp"
#include "http/text.hpp"

namespace outbound {

using asio_errors::nothrow;
using asio_errors::make_error;

namespace bhttp = boost::beast::http;

namespace {
constexpr std::size_t read_piece = 16 * 1024;   // one TLS record
constexpr std::size_t write_batch = 64 * 1024;  // frames gathered into one write at most
// Every stream's window is small; the connection's is large enough that they never starve each other.
constexpr std::int32_t connection_window = 1 << 30;

}  // namespace

// ---- nghttp2's callbacks -------------------------------------------------------------------

struct h2_session::callbacks {
  static h2_session& of(void* user) { return *static_cast<h2_session*>(user); }

  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    h2_stream* s = of(user).find(frame->hd.stream_id);
    if (!s || frame->hd.type != NGHTTP2_HEADERS) return 0;
    // A header block after the final head is the trailer section.
    s->in_trailers_ = s->final_seen_;
    s->building_ = reply_head{2, 0, 0, {}, {}};
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                    const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& session = of(user);
    h2_stream* s = session.find(frame->hd.stream_id);
    if (!s) return 0;
    s->head_bytes_ += namelen + valuelen + 32;
    if (s->head_bytes_ > session.max_head_) {
      s->fail(bhttp::error::header_limit);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      for (char c : v) status = status * 10 + (c - '0');  // nghttp2 checked it is three digits
      if (status < 100) {  // no such status: a malformed reply, never relayed
        s->fail(bhttp::error::bad_status);
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset
      }
      s->building_.status = status;
      // Another head while interim ones still wait for a slow reader: the session stops reading
      // until they are taken, instead of queueing without end.
      if (!s->interim_.empty()) {
        session.held_by_ = s;
        return NGHTTP2_ERR_PAUSE;
      }
      return 0;
    }
    if (!n.empty() && n.front() == ':') return 0;
    auto& target = s->in_trailers_ ? s->trailers_ : s->building_.headers;
    target.push_back({http1::canonical_name(n), std::string(v)});
    return 0;
  }

  static int frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& session = of(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK) && !session.settings_seen_) {
      session.settings_seen_ = true;
      session.settled();
      return 0;
    }
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // Streams the peer will not process are closed by nghttp2 as refused; the rest go on.
      session.going_away_ = true;
      if (session.home_) session.home_->session_ended(&session);
      return 0;
    }
    h2_stream* s = session.find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->in_trailers_) {
      s->building_.reason = http1::reason_phrase(s->building_.status);
      // Interim and final heads share one allowance; trailers have one of their own.
      if (s->building_.status < 200)
        s->interim_.push_back(std::move(s->building_));
      else {
        s->head_ = std::move(s->building_);
        s->final_seen_ = true;
        s->head_bytes_ = 0;
      }
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      s->ended_ = true;
    s->notify();
    return 0;
  }

  static int frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (h2_stream* s = of(user).find(frame->hd.stream_id); s && !s->opened_) {
      s->opened_ = true;
      s->notify();
    }
    return 0;
  }

  static int data_chunk(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                        void* user) {
    h2_stream* s = of(user).find(id);
    if (!s || s->failed_) {
      nghttp2_session_consume(ng, id, len);  // nobody will read it
      return 0;
    }
    if (s->in_.size() + len > stream_window) {
      // The peer sent past the stream's window: the library hands over the frame that overruns
      // it before it resets the stream. Those bytes are not the peer's to send; the stream fails.
      nghttp2_session_consume(ng, id, len);
      s->reset(NGHTTP2_FLOW_CONTROL_ERROR);
      s->fail(make_error(net::error::connection_reset));
      return 0;
    }
    auto space = s->in_.prepare(len);
    std::memcpy(space.data(), data, len);
    s->in_.commit(len);
    s->notify();
    return 0;
  }

  static int stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    auto& session = of(user);
    h2_stream* s = session.find(id);
    if (!s) return 0;
    s->closed_ = true;
    if (!s->ended_ && !s->failed_) {
      s->refused_ = code == NGHTTP2_REFUSED_STREAM;
      // A stream closed before its end, even without an error code, is cut short.
      s->failed_ = code == NGHTTP2_NO_ERROR ? error_code(bhttp::error::partial_message)
                                            : make_error(net::error::connection_reset);
    }
    s->notify();
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t len,
                                 std::uint32_t* flags, nghttp2_data_source*, void* user) {
    h2_stream* s = of(user).find(id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t n = std::min(len, s->body_.size() - s->body_pos_);
    std::memcpy(buf, s->body_.data() + s->body_pos_, n);
    s->body_pos_ += n;
    if (s->body_pos_ == s->body_.size()) {
      s->body_.clear();
      s->body_pos_ = 0;
      if (s->source_done_) *flags |= NGHTTP2_DATA_FLAG_EOF;
      s->notify();  // the body's sender may read the next piece
      if (n == 0 && !s->source_done_) return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
};

// ---- the session ---------------------------------------------------------------------------

h2_session::h2_session(std::unique_ptr<connection> c, pool* home, std::size_t max_head)
    : conn_(std::move(c)),
      home_(home),
      key_(conn_->key),
      max_head_(max_head),
      write_wake_(conn_->tcp().get_executor()),
      read_wake_(conn_->tcp().get_executor()),
      idle_timer_(conn_->tcp().get_executor()),
      settle_timer_(conn_->tcp().get_executor()) {}

std::shared_ptr<h2_session> h2_session::start(std::unique_ptr<connection> c, pool* home, const profile& p) {
  std::shared_ptr<h2_session> s(new h2_session(std::move(c), home, p.max_reply_head));
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, callbacks::begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cb, callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, callbacks::frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, callbacks::frame_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, callbacks::data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, callbacks::stream_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_client_new2(&s->ng_, cb, s.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window}};
  nghttp2_submit_settings(s->ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(s->ng_, NGHTTP2_FLAG_NONE, 0, connection_window);
  s->conn_->expires_never();
  auto ex = s->conn_->tcp().get_executor();
  net::co_spawn(ex, [s]() -> net::awaitable<void> { co_await s->read_loop(); }, net::detached);
  net::co_spawn(ex, [s]() -> net::awaitable<void> { co_await s->write_loop(); }, net::detached);
  return s;
}

h2_session::~h2_session() { nghttp2_session_del(ng_); }

bool h2_session::can_open_stream() const {
  std::uint32_t limit =
      settings_seen_ ? nghttp2_session_get_remote_settings(ng_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) : 1;
  return !dead_ && !going_away_ && nghttp2_session_check_request_allowed(ng_) && streams_.size() < limit;
}

void h2_session::settle_dial(std::chrono::milliseconds limit) {
  if (settings_seen_ || dead_) {
    if (home_) home_->dial_ended(key_);
    return;
  }
  dial_announced_ = true;
  std::weak_ptr<h2_session> weak = shared_from_this();
  settle_timer_.expires_after(limit);
  settle_timer_.async_wait([weak](error_code ec) {
    if (auto s = weak.lock(); s && !ec) s->settled();
  });
}

void h2_session::settled() {
  settle_timer_.cancel();
  if (!dial_announced_) return;
  dial_announced_ = false;
  if (home_) home_->dial_ended(key_);
}

h2_stream* h2_session::find(std::int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// The writer is woken only when nghttp2 has frames to send: most reads consume too little to
// be worth a WINDOW_UPDATE, and a wake-up per relayed chunk would cost a trip through the loop.
void h2_session::flush() {
  if (nghttp2_session_want_write(ng_)) write_wake_.cancel();
}

net::awaitable<void> h2_session::read_loop() {
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[read_piece]);
  for (;;) {
    auto [ec, n] = co_await conn_->read_some(net::buffer(buf.get(), read_piece), true);
    if (dead_) co_return;
    if (ec) {
      fail_all(ec == net::error::eof ? error_code(bhttp::error::partial_message) : ec);
      co_return;
    }
    // Input is taken in parts when a stream holds the reader (see release_reading).
    for (std::size_t at = 0; at < n;) {
      auto used = nghttp2_session_mem_recv(ng_, buf.get() + at, n - at);
      if (used < 0 || (used == 0 && !held_by_)) {  // nothing taken and no pause: give up, not spin
        fail_all(make_error(net::error::connection_reset));
        co_return;
      }
      at += static_cast<std::size_t>(used);
      flush();
      if (held_by_) {
        read_wake_.expires_at(clock::time_point::max());
        co_await read_wake_.async_wait(nothrow);
        if (dead_) co_return;
      }
    }
    if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) {
      fail_all(net::error::make_error_code(net::error::eof));  // both sides are done with it
      co_return;
    }
  }
}

net::awaitable<void> h2_session::write_loop() {
  for (;;) {
    if (dead_) co_return;
    out_.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) {
        fail_all(make_error(net::error::connection_reset));
        co_return;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (out_.size() >= write_batch) break;
    }
    if (!out_.empty()) {
      if (auto ec = co_await conn_->write_all(net::buffer(out_))) {
        fail_all(ec);
        co_return;
      }
      continue;
    }
    if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) {
      fail_all(net::error::make_error_code(net::error::eof));
      co_return;
    }
    write_wake_.expires_at(clock::time_point::max());
    co_await write_wake_.async_wait(nothrow);
  }
}

void h2_session::fail_all(error_code ec) {
  if (dead_) return;
  dead_ = true;
  error_ = ec;
  auto keep = shared_from_this();
  if (home_) home_->session_ended(this);
  for (auto& [id, s] : streams_) {
    s->closed_ = true;
    if (!s->ended_ && !s->failed_) s->failed_ = ec;
    s->notify();
  }
  idle_timer_.cancel();
  write_wake_.cancel();
  read_wake_.cancel();
  settled();
  error_code ignored;
  conn_->tcp().socket().shutdown(net::socket_base::shutdown_both, ignored);
  conn_->tcp().socket().close(ignored);
}

void h2_session::close() { fail_all(make_error(net::error::operation_aborted)); }

void h2_session::detach() {
  home_ = nullptr;
  if (streams_.empty()) close();
}

void h2_session::release_reading(const h2_stream* s) {
  if (held_by_ != s) return;
  held_by_ = nullptr;
  read_wake_.cancel();
}

void h2_session::forget(h2_stream* s) {
  release_reading(s);
  streams_.erase(s->id_);
  if (!streams_.empty() || dead_) return;
  if (going_away_ || !home_) {
    close();
    return;
  }
  // Idle: closed after the pool's idle time unless another exchange takes it first.
  std::weak_ptr<h2_session> weak = shared_from_this();
  idle_timer_.expires_after(home_->idle_timeout());
  idle_timer_.async_wait([weak](error_code ec) {
    if (auto s = weak.lock(); s && !ec && s->streams_.empty()) s->close();
  });
  home_->session_idle(this);
}

std::unique_ptr<h2_stream> h2_session::open(const request& req, const weburl::parsed_url& u, const profile& p) {
  if (!can_open_stream()) return nullptr;
  std::optional<clock::time_point> deadline;
  if (p.total_timeout) deadline = clock::now() + *p.total_timeout;
  if (req.deadline && (!deadline || *req.deadline < *deadline)) deadline = req.deadline;
  std::unique_ptr<h2_stream> s(new h2_stream(shared_from_this(), deadline));
  fields f = h2_request_fields(req, u, p);
  std::vector<nghttp2_nv> nva;
  nva.reserve(f.size());
  for (auto& h : f)
    nva.push_back({reinterpret_cast<std::uint8_t*>(h.name.data()), reinterpret_cast<std::uint8_t*>(h.value.data()),
                   h.name.size(), h.value.size(), NGHTTP2_NV_FLAG_NONE});
  bool has_body = req.stream || !req.body.empty();
  if (!req.stream) s->body_.assign(req.body);
  s->source_done_ = !req.stream;
  nghttp2_data_provider provider{};
  provider.read_callback = callbacks::read_body;
  std::int32_t id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr, nullptr);
  if (id < 0) return nullptr;
  s->id_ = id;
  streams_[id] = s.get();
  idle_timer_.cancel();
  flush();
  return s;
}

// ---- a stream ------------------------------------------------------------------------------

h2_stream::h2_stream(std::shared_ptr<h2_session> s, std::optional<clock::time_point> deadline)
    : session_(std::move(s)), wake_(session_->conn_->tcp().get_executor()), deadline_(deadline) {}

h2_stream::~h2_stream() {
  disarm();
  if (id_ < 0) return;
  auto& session = *session_;
  if (!session.dead_) {
    // Bytes that were never read still count against the connection's window.
    if (in_.size() > 0) nghttp2_session_consume_connection(session.ng_, in_.size());
    if (!closed_) nghttp2_submit_rst_stream(session.ng_, NGHTTP2_FLAG_NONE, id_, NGHTTP2_CANCEL);
    session.flush();
  }
  session.forget(this);
}

net::awaitable<bool> h2_stream::wait(std::optional<clock::time_point> until) {
  wake_.expires_at(until ? *until : clock::time_point::max());
  auto [ec] = co_await wake_.async_wait(nothrow);
  co_return ec == net::error::operation_aborted;
}

void h2_stream::fail(error_code ec) {
  if (!failed_) failed_ = ec;
  session_->release_reading(this);
  notify();
}

void h2_stream::reset(std::uint32_t code) {
  if (closed_ || session_->dead_) return;
  nghttp2_submit_rst_stream(session_->ng_, NGHTTP2_FLAG_NONE, id_, code);
  session_->flush();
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
    if (failed_) {
      refused = refused_;
      co_return failed_;
    }
    if (!interim_.empty()) {
      reply_head h = std::move(interim_.front());
      interim_.pop_front();
      if (req.on_interim) co_await req.on_interim(h.status, h.headers);
      if (interim_.empty()) session_->release_reading(this);
      continue;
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
      if (!session_->dead_) nghttp2_session_resume_data(session_->ng_, id_);
      session_->flush();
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
      if (!session_->dead_) {
        nghttp2_session_consume(session_->ng_, id_, n);
        session_->flush();
      }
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

// ---- the exchange --------------------------------------------------------------------------

net::awaitable<codec_reply> h2_exchange(std::shared_ptr<h2_session> session, const request& req,
                                        const weburl::parsed_url& u, const profile& p, cancel_binding cancel,
                                        bool reused) {
  codec_reply out;
  auto stream = session->open(req, u, p);
  session.reset();
  if (!stream) {
    // The session filled up or went away between the choice and now: a fresh connection serves.
    out.retryable = reused;
    out.error = make_error(net::error::try_again);
    co_return out;
  }
  auto armed = bind_cancel(cancel, stream.get());
  stream->armed = armed;
  if (cancel.cancelled()) stream->cancel();
  bool refused = false;
  if (auto ec = co_await stream->await_head(req, p.reply_head_timeout, out.head, refused)) {
    // A refused stream was not processed (RFC 9113 section 8.7): whatever its method, it may go
    // again while its body is still whole.
    out.retryable = refused && stream->body_untouched() && !cancel.cancelled();
    out.error = ec;
    co_return out;
  }
  if (broken_redirect(out.head, p)) {
    out.error = bhttp::error::bad_value;
    co_return out;
  }
  out.has_body = req.method != "HEAD" && out.head.status != 204 && out.head.status != 304;
  out.body = std::move(stream);
  co_return out;
}

}  // namespace outbound
