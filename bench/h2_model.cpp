/*
 * Answers HTTP/2 requests on one TLS connection through an nghttp2 server session. The read loop
 * feeds received bytes to the session, whose callbacks collect a request per stream and choose its
 * reply once the request has ended. Reply bytes wait in a queue per stream until flush drains the
 * session, which pulls them through read_reply, and writes the result to the socket. Streamed and
 * slow replies go on in coroutines that share the connection and stream by shared_ptr. The shared
 * state has no locks, so the handlers of one connection must not run at the same time.
 */
#include "h2_model.hpp"

#include <nghttp2/nghttp2.h>

#include "tests/support/h2_session.hpp"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

namespace bench {

namespace {

constexpr std::size_t max_body = 1024 * 1024;
constexpr std::size_t read_block = 16 * 1024;
// Frames waiting to go out are written together up to this much; chunks stamped while a write
// is on its way go with the next one.
constexpr std::size_t max_batch = 256 * 1024;
constexpr std::int32_t local_window = 1 << 20;

// The connection's map owns the stream and nghttp2 holds a raw pointer to it. A reply coroutine
// holds a second reference, so the object can outlive the HTTP/2 stream.
struct h2_stream {
  std::int32_t id = 0;
  std::string method;
  std::string path;
  std::string body;
  bool body_too_long = false;
  // Reply bytes not yet framed; every entry is a chunk of its own, so it becomes a DATA frame of
  // its own whenever the flow-control window has room for it.
  std::deque<std::string> out;
  // Bytes of out.front() already framed; back to 0 whenever the front entry is popped.
  std::size_t front_used = 0;
  // Nothing more will be queued. The peer is told only after out has drained.
  bool eof = false;
  // Set when read_reply had nothing to give; nghttp2 then leaves the stream alone until its data
  // is resumed.
  bool deferred = false;
  // Tells a coroutine still holding the stream that its id is gone from the session.
  bool closed = false;
};

// Must be owned by a shared_ptr before start is called, because flush uses shared_from_this to
// keep the object alive during a write.
class h2_conn : public std::enable_shared_from_this<h2_conn> {
 public:
  h2_conn(std::unique_ptr<tls_stream> s, h2_model_context ctx) : s_(std::move(s)), ctx_(ctx) {}
  ~h2_conn() {
    if (session_) nghttp2_session_del(session_);
  }
  h2_conn(const h2_conn&) = delete;
  h2_conn& operator=(const h2_conn&) = delete;

  bool start();
  net::awaitable<void> read_loop();

 private:
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* self);
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self);
  static int on_frame(nghttp2_session*, const nghttp2_frame* f, void* self);
  static int on_close(nghttp2_session*, int32_t id, uint32_t, void* self);
  static ssize_t read_reply(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*);

  // Null when no stream was registered for the id. The pointer is good until on_close drops the
  // map's reference, unless a coroutine holds another.
  h2_stream* stream_of(std::int32_t id) {
    return static_cast<h2_stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }
  void on_request(h2_stream& st);
  bool respond(h2_stream& st, const char* status, const char* type, std::size_t length);
  void refuse(h2_stream& st, const char* status, std::string_view text);
  void queue(h2_stream& st, std::string bytes);
  void finish(h2_stream& st);
  void flush();
  void fail();
  static net::awaitable<void> send_stream(std::shared_ptr<h2_conn> self, std::shared_ptr<h2_stream> st,
                                          stream_shape shape);
  static net::awaitable<void> hold_slow(std::shared_ptr<h2_conn> self, std::shared_ptr<h2_stream> st);

  std::unique_ptr<tls_stream> s_;
  // Holds references, so the tally and the gate timer must outlive the connection and its
  // coroutines.
  h2_model_context ctx_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<h2_stream>> streams_;
  // The buffer of the write under way; it must stay untouched while writing_ is true.
  std::string out_;
  bool writing_ = false;
  bool dead_ = false;
};

// The flush sends whatever the new session has already queued, without waiting for the client's
// first bytes.
bool h2_conn::start() {
  testing_support::h2_server_callbacks cb;
  cb.begin_headers = on_begin_headers;
  cb.header = on_header;
  cb.data_chunk = on_data;
  cb.frame_recv = on_frame;
  cb.stream_close = on_close;
  session_ = testing_support::new_h2_server_session(cb, this, {h2_max_streams, local_window, local_window});
  if (!session_) return false;
  flush();
  return true;
}

net::awaitable<void> h2_conn::read_loop() {
  auto self = shared_from_this();
  std::vector<uint8_t> buf(read_block);
  while (!dead_) {
    auto [ec, n] = co_await s_->async_read_some(net::buffer(buf), tok);
    if (ec || dead_) break;
    // Runs the callbacks synchronously. They may submit replies but do not write, hence the flush
    // that follows.
    if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) break;
    flush();
    // With nothing left to read or write, the session is over and the socket can be closed.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
  }
  fail();
}

// Trailers arrive as HEADERS of another category, so the check keeps them from replacing the
// stream's state.
int h2_conn::on_begin_headers(nghttp2_session* s, const nghttp2_frame* f, void* self) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* c = static_cast<h2_conn*>(self);
  auto st = std::make_shared<h2_stream>();
  st->id = f->hd.stream_id;
  // The raw pointer has to be taken before st is moved into the map.
  nghttp2_session_set_stream_user_data(s, st->id, st.get());
  c->streams_[st->id] = std::move(st);
  return 0;
}

int h2_conn::on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* self) {
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  h2_stream* st = static_cast<h2_conn*>(self)->stream_of(f->hd.stream_id);
  if (!st) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") st->method = v;
  else if (n == ":path") st->path = v;
  return 0;
}

// A piece that would cross max_body is dropped whole and the flag stays set, so on_request does
// not parse the truncated body. The stored body stays within 1 MiB.
int h2_conn::on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self) {
  h2_stream* st = static_cast<h2_conn*>(self)->stream_of(id);
  if (!st) return 0;
  if (st->body.size() + len > max_body) st->body_too_long = true;
  else st->body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// A request without a body ends on its HEADERS frame, one with a body normally on DATA, so both
// types are checked for END_STREAM.
int h2_conn::on_frame(nghttp2_session*, const nghttp2_frame* f, void* self) {
  if ((f->hd.type != NGHTTP2_DATA && f->hd.type != NGHTTP2_HEADERS) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM))
    return 0;
  auto* c = static_cast<h2_conn*>(self);
  if (h2_stream* st = c->stream_of(f->hd.stream_id)) c->on_request(*st);
  return 0;
}

// The flag is set before the erase because a coroutine may still hold the stream; otherwise the
// erase destroys it.
int h2_conn::on_close(nghttp2_session*, int32_t id, uint32_t, void* self) {
  auto* c = static_cast<h2_conn*>(self);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  it->second->closed = true;
  c->streams_.erase(it);
  return 0;
}

// Hands out bytes from one queued entry per call, so two chunks do not share a DATA frame. A
// 1000-byte chunk with room for 600 goes out as 600 and then 400 bytes. The end flag rides on the
// last bytes if finish came before they were drained.
ssize_t h2_conn::read_reply(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
  auto* st = static_cast<h2_stream*>(source->ptr);
  if (!st->out.empty()) {
    const std::string& front = st->out.front();
    std::size_t n = std::min(length, front.size() - st->front_used);
    std::memcpy(buf, front.data() + st->front_used, n);
    st->front_used += n;
    if (st->front_used == front.size()) {
      st->out.pop_front();
      st->front_used = 0;
    }
    if (st->out.empty() && st->eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  // The queue drained before finish was called, so the stream is ended by an empty DATA frame.
  if (st->eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  st->deferred = true;
  return NGHTTP2_ERR_DEFERRED;
}

// Runs inside nghttp2's receive callbacks: it only submits and queues; the read loop flushes.
void h2_conn::on_request(h2_stream& st) {
  ++ctx_.tally.requests;
  // A second owner for the coroutines below. The entry exists because on_begin_headers registers
  // the stream in the map and in the session together.
  auto held = streams_.at(st.id);
  if (st.method != "POST" || st.path != speech_path) {
    refuse(st, "404", "404 Not Found");
    return;
  }
  reply_choice c = st.body_too_long ? reply_choice{} : choose_reply(json_input(st.body));
  switch (c.what) {
    case reply_choice::small:
      // Nothing is sent between these calls, so read_reply later finds the bytes and the end
      // together and need not defer.
      if (respond(st, "200", "audio/wav", small_reply_size)) {
        queue(st, std::string(payload_bytes(small_reply_size)));
        finish(st);
      }
      return;
    case reply_choice::stream:
      // npos leaves out content-length; the END_STREAM flag marks where the body stops.
      if (respond(st, "200", "audio/wav", std::string::npos))
        spawn(s_->get_executor(), send_stream(shared_from_this(), std::move(held), c.shape));
      return;
    case reply_choice::slow:
      if (respond(st, "200", "audio/wav", std::string::npos)) {
        std::string chunk(payload_bytes(slow_chunk_size));
        stamp_chunk(chunk.data(), chunk.size());
        queue(st, std::move(chunk));
        spawn(s_->get_executor(), hold_slow(shared_from_this(), std::move(held)));
      }
      return;
    // Bulk replies are not served over HTTP/2 and get the same 400 as an unknown input.
    case reply_choice::bulk:
    case reply_choice::unknown:
      break;
  }
  refuse(st, "400", "400 Bad Request");
}

// The body is pulled later through read_reply, so callers queue their bytes after this succeeds.
// An unknown length leaves len empty and passes two of the three header fields.
bool h2_conn::respond(h2_stream& st, const char* status, const char* type, std::size_t length) {
  std::string len = length == std::string::npos ? std::string() : std::to_string(length);
  nghttp2_nv nv[] = {testing_support::h2_field(":status", status), testing_support::h2_field("content-type", type),
                     testing_support::h2_field("content-length", len)};
  nghttp2_data_provider body{};
  body.source.ptr = &st;
  body.read_callback = read_reply;
  return nghttp2_submit_response(session_, st.id, nv, len.empty() ? 2 : 3, &body) == 0;
}

void h2_conn::refuse(h2_stream& st, const char* status, std::string_view text) {
  ++ctx_.tally.refused;
  if (!respond(st, status, "text/plain", text.size())) return;
  queue(st, std::string(text));
  finish(st);
}

// Resumes the stream only if nghttp2 had deferred it; otherwise the session asks for data by
// itself. Nothing reaches the socket until a flush.
void h2_conn::queue(h2_stream& st, std::string bytes) {
  st.out.push_back(std::move(bytes));
  if (!st.deferred || st.closed) return;
  st.deferred = false;
  nghttp2_session_resume_data(session_, st.id);
}

// A deferred stream has to be resumed here as well, or nghttp2 would not call read_reply again to
// learn of the end.
void h2_conn::finish(h2_stream& st) {
  st.eof = true;
  if (!st.deferred || st.closed) return;
  st.deferred = false;
  nghttp2_session_resume_data(session_, st.id);
}

// One write runs at a time: a call during a write returns at once, and the completion handler
// flushes again to pick up what was queued meanwhile.
void h2_conn::flush() {
  if (writing_ || dead_) return;
  out_.clear();
  for (;;) {
    const uint8_t* d = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &d);
    if (n < 0) {
      fail();
      return;
    }
    if (n == 0) break;
    // Copied because nghttp2's pointer is valid only until the next mem_send call. The size is
    // checked afterwards, so a batch can pass max_batch by part of one piece.
    out_.append(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n));
    if (out_.size() >= max_batch) break;
  }
  if (out_.empty()) {
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) fail();
    return;
  }
  writing_ = true;
  // The captured self keeps out_ and the socket alive until the write completes.
  net::async_write(*s_, net::buffer(out_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
    self->writing_ = false;
    if (ec) self->fail();
    else self->flush();
  });
}

// Closing the socket ends the pending read; the streams' coroutines see dead_ and stop.
void h2_conn::fail() {
  // Read loop, write handler and flush can all end up here; the first call does the work. The
  // session is freed later, by the destructor.
  if (dead_) return;
  dead_ = true;
  boost::system::error_code ignored;
  s_->lowest_layer().close(ignored);
}

// Chunks on a fixed schedule from the first, so a late wake-up does not push every later chunk.
net::awaitable<void> h2_conn::send_stream(std::shared_ptr<h2_conn> self, std::shared_ptr<h2_stream> st,
                                          stream_shape shape) {
  net::steady_timer gap(self->s_->get_executor());
  auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < shape.count; ++i) {
    if (i > 0) {
      // With a gap of 20 ms, chunk 3 is due 60 ms after the first. A time already past completes
      // at once, so late chunks catch up.
      gap.expires_at(first + std::chrono::milliseconds(static_cast<std::int64_t>(shape.gap_ms) * i));
      co_await gap.async_wait(tok);
    }
    // Checked after the wait, since the connection or the stream may have ended during it.
    if (self->dead_ || st->closed) co_return;
    std::string chunk(payload_bytes(shape.chunk));
    // Stamped just before queueing, so time spent waiting for a write or for window room counts as
    // delay.
    stamp_chunk(chunk.data(), chunk.size());
    self->queue(*st, std::move(chunk));
    self->flush();
  }
  self->finish(*st);
  self->flush();
}

net::awaitable<void> h2_conn::hold_slow(std::shared_ptr<h2_conn> self, std::shared_ptr<h2_stream> st) {
  // The result is ignored because expiry and cancellation both mean the end. Cancelling wakes only
  // waits already pending.
  co_await self->ctx_.slow_gate.async_wait(tok);
  if (self->dead_ || st->closed) co_return;
  self->finish(*st);
  self->flush();
}

}  // namespace

// Takes ownership of the TLS stream. It returns when reading ends, though a pending write or reply
// coroutine may keep the connection object a little longer.
net::awaitable<void> serve_h2(std::unique_ptr<tls_stream> s, h2_model_context ctx) {
  auto c = std::make_shared<h2_conn>(std::move(s), ctx);
  if (!c->start()) co_return;
  co_await c->read_loop();
}

}  // namespace bench
