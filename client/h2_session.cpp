#include "client/h2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/http/error.hpp>
#include <vector>

#include "base/asio_errors.hpp"
#include "client/pool.hpp"
#include "client/request_headers.hpp"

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

// ---- nghttp2's callbacks: each frame's news goes to its stream ------------------------------

struct h2_session::callbacks {
  static h2_session& of(void* user) { return *static_cast<h2_session*>(user); }

  static int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    h2_stream* s = of(user).find(frame->hd.stream_id);
    if (s && frame->hd.type == NGHTTP2_HEADERS) s->begin_block();
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                    const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& session = of(user);
    h2_stream* s = session.find(frame->hd.stream_id);
    if (!s) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    switch (s->take_field(n, v, session.max_head_)) {
      case h2_stream::field_outcome::taken:
        return 0;
      case h2_stream::field_outcome::reset:
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset
    }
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
    if (h2_stream* s = session.find(frame->hd.stream_id)) s->frame_arrived(frame->hd.type, frame->hd.flags);
    return 0;
  }

  static int frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (h2_stream* s = of(user).find(frame->hd.stream_id)) s->headers_sent();
    return 0;
  }

  static int data_chunk(nghttp2_session* ng, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                        void* user) {
    h2_stream* s = of(user).find(id);
    auto outcome = s ? s->take_data(data, len) : h2_stream::data_outcome::dropped;
    // Bytes no stream keeps are given back to the windows at once.
    if (outcome != h2_stream::data_outcome::taken) nghttp2_session_consume(ng, id, len);
    if (outcome == h2_stream::data_outcome::overrun) s->overrun();
    return 0;
  }

  static int stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    if (h2_stream* s = of(user).find(id)) s->closed(code);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t len,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    h2_stream* s = of(user).find(id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    return s->fill_body(buf, len, flags);
  }
};

// ---- the session ----------------------------------------------------------------------------

h2_session::h2_session(std::unique_ptr<connection> c, pool* home, std::size_t max_head)
    : conn_(std::move(c)),
      home_(home),
      key_(conn_->key),
      max_head_(max_head),
      write_wake_(io::loop_for(conn_->executor())),
      idle_timer_(io::loop_for(conn_->executor())) {}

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
  auto ex = s->conn_->executor();
  net::co_spawn(ex, [s]() -> net::awaitable<void> { co_await s->read_loop(); }, net::detached);
  net::co_spawn(ex, [s]() -> net::awaitable<void> { co_await s->write_loop(); }, net::detached);
  return s;
}

h2_session::~h2_session() { nghttp2_session_del(ng_); }

std::size_t h2_session::room() const {
  std::uint32_t limit =
      settings_seen_ ? nghttp2_session_get_remote_settings(ng_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) : 1;
  if (dead_ || going_away_ || !nghttp2_session_check_request_allowed(ng_) || streams_.size() >= limit) return 0;
  return limit - streams_.size();
}

// The exchanges waiting in the pool open streams up to the peer's real limit.
void h2_session::settled() {
  if (home_) home_->session_room(this);
}

h2_stream* h2_session::find(std::int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// The writer is woken only when nghttp2 has frames to send: most reads consume too little to
// be worth a WINDOW_UPDATE, and a wake-up per relayed chunk would cost a trip through the loop.
void h2_session::flush() {
  if (nghttp2_session_want_write(ng_)) write_wake_.notify();
}

// A session that waits for its peer holds no read buffer: it takes one once the socket may hold
// input, and gives it back once the connection holds nothing more.
net::awaitable<void> h2_session::read_loop() {
  for (;;) {
    if (auto ec = co_await conn_->wait_readable()) {
      if (!dead_) fail_all(ec);
      co_return;
    }
    if (dead_ || !co_await read_burst()) co_return;
  }
}

net::awaitable<bool> h2_session::read_burst() {
  std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[read_piece]);
  do {
    auto [ec, n] = co_await conn_->read_some(net::buffer(buf.get(), read_piece), true);
    if (dead_) co_return false;
    if (ec) {
      fail_all(ec == net::error::eof ? error_code(bhttp::error::partial_message) : ec);
      co_return false;
    }
    // Without pauses the library takes all of it, or fails.
    if (nghttp2_session_mem_recv(ng_, buf.get(), n) != static_cast<ssize_t>(n)) {
      fail_all(make_error(net::error::connection_reset));
      co_return false;
    }
    flush();
    if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) {
      fail_all(net::error::make_error_code(net::error::eof));  // both sides are done with it
      co_return false;
    }
  } while (conn_->holds_input() || conn_->socket()->may_read());
  co_return true;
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
    co_await write_wake_.async_wait(io::no_deadline, nothrow);
  }
}

void h2_session::fail_all(error_code ec) {
  if (dead_) return;
  dead_ = true;
  error_ = ec;
  auto keep = shared_from_this();
  if (home_) home_->session_ended(this);
  for (auto& [id, s] : streams_) s->connection_lost(ec);
  idle_timer_.disarm();
  write_wake_.close();
  // Shut down, not closed: a wait on the socket may already have completed, and the reader or
  // writer would then call into the engine on a descriptor number that another connection could
  // have by then. The descriptor closes with the connection, once the last user is gone.
  conn_->shut_down();
}

void h2_session::close() { fail_all(make_error(net::error::operation_aborted)); }

void h2_session::detach() {
  home_ = nullptr;
  if (streams_.empty()) close();
}

void h2_session::consumed(std::int32_t id, std::size_t n) {
  if (dead_) return;
  nghttp2_session_consume(ng_, id, n);
  flush();
}

void h2_session::resume_body(std::int32_t id) {
  if (!dead_) nghttp2_session_resume_data(ng_, id);
  flush();
}

void h2_session::reset(std::int32_t id, std::uint32_t code) {
  if (dead_) return;
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, code);
  flush();
}

void h2_session::stream_gone(h2_stream* s, std::size_t unread, bool open) {
  if (!dead_) {
    // Bytes that were never read still count against the connection's window.
    if (unread > 0) nghttp2_session_consume_connection(ng_, unread);
    if (open) nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, s->id_, NGHTTP2_CANCEL);
    flush();
  }
  streams_.erase(s->id_);
  if (!dead_ && !going_away_ && home_) home_->session_room(this);
  if (!streams_.empty() || dead_) return;
  if (going_away_ || !home_) {
    close();
    return;
  }
  // Idle: closed after the pool's idle time unless another exchange takes it first.
  // The timer goes with the session, so it never fires for one that is gone.
  idle_timer_.arm(clock::now() + home_->idle_timeout(), [](void* self) {
    auto& s = *static_cast<h2_session*>(self);
    if (s.streams_.empty()) s.close();
  }, this);
  home_->session_idle(this);
}

std::unique_ptr<h2_stream> h2_session::open(const request& req, const weburl::parsed_url& u, const profile& p) {
  if (!can_open_stream()) return nullptr;
  std::optional<clock::time_point> deadline;
  if (p.total_timeout) deadline = clock::now() + *p.total_timeout;
  if (req.deadline && (!deadline || *req.deadline < *deadline)) deadline = req.deadline;
  std::unique_ptr<h2_stream> s(new h2_stream(shared_from_this(), conn_->executor(), req, deadline));
  fields f = h2_request_fields(req, u, p);
  std::vector<nghttp2_nv> nva;
  nva.reserve(f.size());
  for (auto& h : f)
    nva.push_back({reinterpret_cast<std::uint8_t*>(h.name.data()), reinterpret_cast<std::uint8_t*>(h.value.data()),
                   h.name.size(), h.value.size(), NGHTTP2_NV_FLAG_NONE});
  bool has_body = req.stream || !req.body.empty();
  nghttp2_data_provider provider{};
  provider.read_callback = callbacks::read_body;
  std::int32_t id = nghttp2_submit_request(ng_, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr, nullptr);
  if (id < 0) return nullptr;
  s->id_ = id;
  streams_[id] = s.get();
  idle_timer_.disarm();
  flush();
  return s;
}

}  // namespace outbound
