/*
 * Runs an HTTP/2 server for tests, over TLS or plain TCP, whose handlers decide frame by frame
 * what the client sees. Each connection has one thread that alone touches its nghttp2 session.
 * When a request is complete, that thread logs it and starts a handler on a thread of its own. The
 * handler's writer queues commands, wakes the connection through an eventfd and waits on a
 * condition variable until nghttp2's callbacks report the frame written or dropped. One mutex
 * guards what the threads share. When a connection ends, outstanding waits are settled before its
 * handlers are joined.
 */
#include "tests/support/h2_stand_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <utility>

#include "tests/support/h2_session.hpp"

namespace testing_support {

namespace {

using namespace sockets;

// How long a connection that ends in an orderly way keeps reading (and dropping) what the client
// still sends, so that its last frames reach the client instead of being cut off by a TCP reset.
constexpr std::chrono::milliseconds close_linger = 1s;

// A condition-variable wait whose limit may be no_limit, which wait_for cannot take.
template <class Pred>
bool wait_within(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit,
                 Pred pred) {
  if (limit != no_limit) return cv.wait_for(lock, limit, pred);
  cv.wait(lock, pred);
  // An unlimited wait returns only once the predicate holds, so there is no timeout to report.
  return true;
}

// Only "h2" is acceptable; a client that does not offer it fails the handshake with
// no_application_protocol, which is what a real HTTP/2-only origin does.
int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
              void*) {
  return alpn_offered("h2", in, inlen, out, outlen) ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The handshake, and "h2" chosen in it.
bool accept_h2(SSL* ssl, int fd, int stop_fd, std::chrono::milliseconds limit) {
  if (!accept_tls(ssl, fd, stop_fd, limit)) return false;
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  // OpenSSL runs select_h2 only if the client sent an ALPN extension. Without one the handshake
  // itself succeeds and len stays 0, so this check is what turns such a client away.
  return len == 2 && std::memcmp(proto, "h2", 2) == 0;
}

// The entries point into `status` and `fields`, so both must live until nghttp2 has been given the
// result. The status comes first because HTTP/2 wants pseudo-headers ahead of ordinary fields;
// trailers pass null, as they may carry none.
std::vector<nghttp2_nv> name_values(const std::string* status, const std::vector<header_field>& fields) {
  std::vector<nghttp2_nv> out;
  if (status) out.push_back(h2_field(":status", *status));
  for (const auto& f : fields) out.push_back(h2_field(f.name, f.value));
  return out;
}

}  // namespace

struct h2_completion {
  bool finished = false;
  bool ok = false;
};

// One order from another thread to a connection's thread. Each kind reads just the members it
// needs: goaway and drop, for instance, ignore the stream ID.
struct h2_command {
  enum class kind { headers, data, trailers, reset, goaway, drop, finish };
  kind what = kind::finish;
  std::int32_t stream_id = 0;
  int status = 0;
  std::vector<header_field> fields{};
  std::string bytes{};
  bool end_stream = false;
  std::uint32_t error_code = 0;
  // Negative stands for the last stream the session has processed, looked up when the command is
  // applied.
  std::int32_t last_stream_id = -1;
  bool tcp_reset = true;
  // The pass that writes this command holds its frames back until all are written (TCP_CORK).
  bool one_segment = false;
  // Null when nobody waits for this command, as with finish or the first half of a head-and-reset
  // pair.
  std::shared_ptr<h2_completion> done{};
};

// What a stream's handler thread may look at; guarded by the stand-in's mutex.
struct h2_stream_shared {
  bool closed = false;
  // Payload bytes of the DATA frames written out so far; body still held back by flow control or a
  // full socket is not counted.
  std::size_t data_written = 0;
  std::optional<std::uint32_t> client_reset{};
};

// What other threads need of a connection. Handlers share its ownership, so it can outlast the
// live list's entry.
struct h2_connection {
  std::size_t number = 0;
  // An eventfd: a write to it gets the connection's thread out of poll() to look at the queue.
  int wake_fd = -1;
  // Guarded by the stand-in's mutex.
  bool ended = false;
  // Filled under the mutex by any thread with a command, and swapped out whole by the connection's
  // thread.
  std::deque<h2_command> queue{};

  // Closed with the last owner and not with the socket, so that a late wake-up can never write to
  // a descriptor number already reused for something else.
  ~h2_connection() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

// One connection's nghttp2 session, driven by the connection's own thread; nothing here is touched
// by any other thread except through the command queue.
struct h2_session_io {
  // One send_data call's bytes. `offset` marks how far nghttp2 has taken them, since a chunk
  // larger than a frame or the open window goes out in several frames.
  struct out_chunk {
    std::string bytes;
    std::size_t offset = 0;
    bool end_stream = false;
    std::shared_ptr<h2_completion> done;
  };
  // A DATA frame handed to nghttp2, awaiting its turn on the socket.
  struct in_flight {
    std::size_t length = 0;
    std::shared_ptr<h2_completion> done;  // set on a chunk's last frame
  };
  struct stream_io {
    h2_request request;
    bool request_done = false;
    bool in_trailers = false;
    // Set once the request is in the log. A client reset after that must change the logged copy;
    // before that, it changes `request` here.
    std::optional<std::size_t> record_index;
    // Held by the handler as well, because this stream_io is erased when the stream closes while
    // the handler may still be running.
    std::shared_ptr<h2_stream_shared> shared = std::make_shared<h2_stream_shared>();
    bool final_sent = false;
    bool has_body = false;  // the final HEADERS went out with a data source
    // The end of the body, or its trailers, has been queued: further data or trailers are refused.
    bool end_queued = false;
    std::deque<out_chunk> out;
    std::deque<in_flight> flight;
    std::optional<std::vector<header_field>> trailers;
    bool trailers_submitted = false;
    // The one HEADERS or RST_STREAM frame whose writing the handler waits for.
    std::shared_ptr<h2_completion> control;
    // The frame type `control` waits for, so that another frame on the stream, such as a
    // WINDOW_UPDATE, does not settle it.
    std::uint8_t control_type = 0;
  };
  enum class ending { none, orderly, fin, reset, gone };

  h2_stand_in& owner;
  std::shared_ptr<h2_connection> conn;
  int fd;
  SSL* ssl;
  std::string server_name;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::unique_ptr<stream_io>> streams;
  // One entry for each GOAWAY submitted by a command, in order, so that the front belongs to the
  // next one nghttp2 reports.
  std::deque<std::shared_ptr<h2_completion>> goaways;
  // Settled in finish_connection, after the socket has been closed or shut down, so that a
  // successful drop has really happened.
  std::vector<std::shared_ptr<h2_completion>> drops;
  std::vector<std::thread> handlers;
  bool write_blocked = false;
  ending end = ending::none;

  h2_session_io(h2_stand_in& o, std::shared_ptr<h2_connection> c, int f, SSL* s)
      : owner(o), conn(std::move(c)), fd(f), ssl(s) {
    const char* name = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
    server_name = name ? name : "";
  }
  // The session and the TLS state go before the descriptor. finish_connection sets fd to -1 when
  // it closes it, which keeps it from being closed twice; an early return in serve() leaves all
  // the closing to this.
  ~h2_session_io() {
    if (session) nghttp2_session_del(session);
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  h2_session_io(const h2_session_io&) = delete;
  h2_session_io& operator=(const h2_session_io&) = delete;

  static h2_session_io& self(void* user_data) { return *static_cast<h2_session_io*>(user_data); }

  stream_io* find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }

  // Takes the mutex itself, so it must not be called with the mutex held. Clearing `done`
  // afterwards means a completion is settled once, and a null one is simply skipped.
  void complete(std::shared_ptr<h2_completion>& done, bool ok) {
    if (!done) return;
    {
      std::lock_guard lock(owner.mutex_);
      done->finished = true;
      done->ok = ok;
    }
    owner.changed_.notify_all();
    done.reset();
  }

  // A stream has room for one such waiter, so an earlier one still outstanding fails here instead
  // of waiting for a frame no longer tracked. Calling this after the submit is in time: submitting
  // only queues the frame, and its callback runs in a later nghttp2_session_send.
  void set_control(stream_io& s, std::shared_ptr<h2_completion> done, std::uint8_t type) {
    complete(s.control, false);
    s.control = std::move(done);
    s.control_type = type;
  }

  // The stream is gone: whatever its handler still waits for will not happen.
  void retire(stream_io& s) {
    // A request cut off before its end is still logged, marked incomplete, and without a handler
    // ever having run for it.
    if (!s.request_done) {
      s.request_done = true;
      s.request.complete = false;
      s.request.ended_at = steady::now();
      owner.requests_.add(s.request);
    }
    complete(s.control, false);
    for (auto& c : s.out) complete(c.done, false);
    for (auto& f : s.flight) complete(f.done, false);
    s.out.clear();
    s.flight.clear();
    {
      std::lock_guard lock(owner.mutex_);
      s.shared->closed = true;
    }
    owner.changed_.notify_all();
  }

  // ---- nghttp2 callbacks ----

  static ssize_t on_send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user_data) {
    auto& io = self(user_data);
    if (io.ssl) {
      // SSL_get_error also looks at the thread's error queue, where a leftover from an earlier
      // call could make a mere "try again" look fatal.
      ERR_clear_error();
      std::size_t put = 0;
      if (SSL_write_ex(io.ssl, data, length, &put) == 1) return static_cast<ssize_t>(put);
      int e = SSL_get_error(io.ssl, 0);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        // Only WANT_WRITE needs POLLOUT; poll() already watches for input, which serves WANT_READ.
        io.write_blocked = e == SSL_ERROR_WANT_WRITE;
        return NGHTTP2_ERR_WOULDBLOCK;
      }
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    ssize_t n = ::send(io.fd, data, length, MSG_NOSIGNAL);
    if (n >= 0) return n;
    // An interrupted send is treated like a full socket: the next poll() finds the socket writable
    // and run() sends again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      io.write_blocked = true;
      return NGHTTP2_ERR_WOULDBLOCK;
    }
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& io = self(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto s = std::make_unique<stream_io>();
      s->request.stream_id = frame->hd.stream_id;
      s->request.connection = io.conn->number;
      s->request.tls_server_name = io.server_name;
      s->request.headers_at = steady::now();
      // Stored before any field arrives, since on_header finds the stream by this ID.
      io.streams[frame->hd.stream_id] = std::move(s);
    } else if (auto* s = io.find(frame->hd.stream_id)) {
      // HEADERS on a stream already known are the request's trailers, so the fields that follow go
      // to a list of their own.
      s->in_trailers = true;
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_len,
                       const std::uint8_t* value, std::size_t value_len, std::uint8_t, void* user_data) {
    auto* s = self(user_data).find(frame->hd.stream_id);
    if (!s) return 0;
    std::string n(reinterpret_cast<const char*>(name), name_len);
    std::string v(reinterpret_cast<const char*>(value), value_len);
    auto& r = s->request;
    if (s->in_trailers) r.trailers.push_back({std::move(n), std::move(v)});
    else if (n == ":method") r.method = std::move(v);
    else if (n == ":scheme") r.scheme = std::move(v);
    else if (n == ":authority") r.authority = std::move(v);
    else if (n == ":path") r.path = std::move(v);
    else r.headers.push_back({std::move(n), std::move(v)});
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    if (auto* s = self(user_data).find(stream_id)) s->request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& io = self(user_data);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        // END_STREAM may sit on the head (a request without a body), on the last DATA frame or on
        // the trailers. `request_done` makes sure just one handler is started.
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          if (auto* s = io.find(frame->hd.stream_id); s && !s->request_done) io.request_arrived(*s);
        }
        break;
      case NGHTTP2_RST_STREAM: io.client_reset(frame->hd.stream_id, frame->rst_stream.error_code); break;
      case NGHTTP2_GOAWAY: ++io.owner.goaways_received_; break;
      default: break;
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto& io = self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      // An empty queue means nghttp2 sent this GOAWAY by itself, as it does on a protocol error,
      // and nobody waits for it.
      if (!io.goaways.empty()) {
        io.complete(io.goaways.front(), true);
        io.goaways.pop_front();
      }
      return 0;
    }
    auto* s = io.find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_DATA) {
      if (s->flight.empty()) return 0;  // the empty DATA frame nghttp2 may put before trailers
      auto f = std::move(s->flight.front());
      s->flight.pop_front();
      {
        std::lock_guard lock(io.owner.mutex_);
        // Counted before the completion is settled, so that a handler returning from send_data
        // already finds its bytes in data_written().
        s->shared->data_written += f.length;
      }
      io.complete(f.done, true);
    } else if (s->control && s->control_type == frame->hd.type) {
      io.complete(s->control, true);
    }
    return 0;
  }

  // Called when nghttp2 discards a queued frame. Without it the handler would go on waiting for a
  // frame that will never be written.
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int, void* user_data) {
    auto& io = self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      if (!io.goaways.empty()) {
        io.complete(io.goaways.front(), false);
        io.goaways.pop_front();
      }
    } else if (auto* s = io.find(frame->hd.stream_id); s && s->control && s->control_type == frame->hd.type) {
      io.complete(s->control, false);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    auto& io = self(user_data);
    auto it = io.streams.find(stream_id);
    if (it == io.streams.end()) return 0;
    // Before the erase, because retire() settles the waiters that this entry holds.
    io.retire(*it->second);
    io.streams.erase(it);
    return 0;
  }

  // nghttp2 calls this when it has room for a DATA frame, offering `length` bytes. The answer is a
  // chunk's next bytes, then the trailers if there are any, or else "deferred".
  static ssize_t on_read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    auto* s = self(user_data).find(stream_id);
    // nghttp2 answers this error by resetting the one stream; the connection goes on.
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (!s->out.empty()) {
      // One chunk never shares a frame with the next: a test that sends three pieces sees three frames.
      auto& c = s->out.front();
      // With 16384 bytes offered each time, a 20000-byte chunk goes out as frames of 16384 and
      // 3616, and the waiter travels with the second. An empty ending chunk gives a frame of
      // length 0 that carries END_STREAM.
      std::size_t n = std::min(length, c.bytes.size() - c.offset);
      std::memcpy(buf, c.bytes.data() + c.offset, n);
      c.offset += n;
      bool last = c.offset == c.bytes.size();
      // on_frame_send takes these entries off in the same order, one for each DATA frame written.
      s->flight.push_back({n, last ? std::move(c.done) : nullptr});
      if (last) {
        if (c.end_stream) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        // Last, because `c` refers to the element being removed.
        s->out.pop_front();
      }
      return static_cast<ssize_t>(n);
    }
    // Reached only with `out` empty, so trailers wait until all queued body has been handed over.
    if (s->trailers && !s->trailers_submitted) {
      auto nva = name_values(nullptr, *s->trailers);
      if (nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size()) != 0) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      // The flags below end the data without END_STREAM on the DATA frame, since the trailers'
      // HEADERS frame has to carry it.
      s->trailers_submitted = true;
      *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      return 0;
    }
    // nghttp2 does not ask again until nghttp2_session_resume_data is called, which is why apply()
    // calls it after queuing data, trailers or the end.
    return NGHTTP2_ERR_DEFERRED;
  }

  // ---- events ----

  void request_arrived(stream_io& s) {
    s.request_done = true;
    s.request.ended_at = steady::now();
    // Logged before the handler starts, so a test that notices the handler at work already finds
    // the request in requests().
    s.record_index = owner.requests_.add(s.request);
    // Picked when the request is complete: a set_handler after this point affects later requests
    // only.
    h2_handler handler = owner.handler_.get();
    // The thread gets copies of the request and the shared state, because the stream may close and
    // its stream_io vanish while the handler runs. With no handler set, the reply is a bare 200.
    handlers.push_back(spawn([&o = owner, c = conn, shared = s.shared, request = s.request,
                              handler = std::move(handler)] {
      h2_stream_writer writer(o, c, shared, request.stream_id, request.connection);
      try {
        if (handler) handler(request, writer);
        else writer.send_headers(200, {}, true);
      } catch (...) {
        // A throwing handler leaves its stream to finish() like one that returned early.
      }
      // Runs however the handler ended, so that the client is not left with an open stream.
      writer.finish();
    }));
  }

  // The reset is logged last: a test that has seen it also sees it on the request and the stream.
  void client_reset(std::int32_t stream_id, std::uint32_t error_code) {
    ++owner.rst_streams_received_;
    if (auto* s = find(stream_id)) {
      auto note = [error_code](h2_request& r) { r.client_reset = error_code; };
      // The handler holds its own copy of the request, which this does not change; it learns of
      // the reset through the writer.
      if (s->record_index) owner.requests_.update(*s->record_index, note);
      else note(s->request);
      {
        std::lock_guard lock(owner.mutex_);
        s->shared->client_reset = error_code;
      }
      owner.changed_.notify_all();
    }
    owner.resets_.add({conn->number, stream_id, error_code});
  }

  // Carries out one command on the connection's thread. `done` is either settled here or stored
  // where a callback or finish_connection will settle it; a path that did neither would leave a
  // writer without a time limit waiting until the connection ends.
  void apply(h2_command& c) {
    using kind = h2_command::kind;
    if (c.what == kind::goaway) {
      std::int32_t last = c.last_stream_id < 0 ? nghttp2_session_get_last_proc_stream_id(session) : c.last_stream_id;
      if (nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, last, c.error_code, nullptr, 0) != 0) {
        return complete(c.done, false);
      }
      goaways.push_back(std::move(c.done));
      return;
    }
    if (c.what == kind::drop) {
      // The first ending chosen stands, so a second drop in the same pass cannot turn a reset into
      // a FIN.
      if (end == ending::none) end = c.tcp_reset ? ending::reset : ending::fin;
      drops.push_back(std::move(c.done));
      return;
    }
    auto* s = find(c.stream_id);
    if (!s) return complete(c.done, false);
    const std::int32_t id = c.stream_id;
    switch (c.what) {
      case kind::headers: {
        // Once the final head is out, another head is refused, be it interim or final.
        if (s->final_sent) return complete(c.done, false);
        const std::string status = std::to_string(c.status);
        auto nva = name_values(&status, c.fields);
        int rv = 0;
        // An interim head leaves `final_sent` unset, so a 103 can be followed by more interim
        // heads and then by the 200.
        if (c.status < 200) {
          rv = nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, id, nullptr, nva.data(), nva.size(), nullptr);
        } else {
          nghttp2_data_provider body{};
          body.read_callback = on_read_body;
          // Without a data provider nghttp2 puts END_STREAM on the head itself; with one it starts
          // asking on_read_body for DATA.
          rv = nghttp2_submit_response(session, id, nva.data(), nva.size(), c.end_stream ? nullptr : &body);
          s->final_sent = true;
          s->has_body = !c.end_stream;
          s->end_queued = c.end_stream;
        }
        if (rv != 0) return complete(c.done, false);
        return set_control(*s, std::move(c.done), NGHTTP2_HEADERS);
      }
      case kind::data:
        if (!s->has_body || s->end_queued) return complete(c.done, false);
        // Nothing to write and no end to mark, so it succeeds at once instead of producing an
        // empty DATA frame.
        if (c.bytes.empty() && !c.end_stream) return complete(c.done, true);
        s->out.push_back({std::move(c.bytes), 0, c.end_stream, std::move(c.done)});
        s->end_queued = c.end_stream;
        // This matters only if on_read_body had deferred the stream. Otherwise the call fails
        // harmlessly, and the callback comes to the new chunk in its turn.
        nghttp2_session_resume_data(session, id);
        return;
      case kind::trailers:
        // Trailers need a body still open: a head sent with end_stream has already ended the
        // reply.
        if (!s->has_body || s->end_queued) return complete(c.done, false);
        s->trailers = std::move(c.fields);
        s->end_queued = true;
        set_control(*s, std::move(c.done), NGHTTP2_HEADERS);
        nghttp2_session_resume_data(session, id);
        return;
      case kind::reset:
        if (nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, c.error_code) != 0) {
          return complete(c.done, false);
        }
        return set_control(*s, std::move(c.done), NGHTTP2_RST_STREAM);
      case kind::finish:
        // A handler that never sent a final head gets its stream reset with INTERNAL_ERROR. One
        // that left the body open has it ended by an empty last chunk. If the end is already
        // queued, nothing is added.
        if (!s->final_sent) {
          nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        } else if (s->has_body && !s->end_queued) {
          s->out.push_back({std::string(), 0, true, nullptr});
          s->end_queued = true;
          nghttp2_session_resume_data(session, id);
        }
        return;
      default: return complete(c.done, false);
    }
  }

  // ---- the connection's life ----

  bool setup() {
    h2_server_callbacks callbacks;
    callbacks.send = on_send;
    callbacks.begin_headers = on_begin_headers;
    callbacks.header = on_header;
    callbacks.data_chunk = on_data_chunk;
    callbacks.frame_recv = on_frame_recv;
    callbacks.frame_send = on_frame_send;
    callbacks.frame_not_send = on_frame_not_send;
    callbacks.stream_close = on_stream_close;
    // `this` comes back to the callbacks as user_data. The connection's own window is left at its
    // default, so with a larger stream window set, uploads are still bounded by the connection's
    // 65535.
    session = new_h2_server_session(
        callbacks, this, {owner.options_.max_concurrent_streams, owner.options_.initial_window_size});
    return session != nullptr;
  }

  // Feeds everything readable to the session; false once the client has gone or broke the protocol.
  bool receive() {
    std::uint8_t buf[16384];
    // Reads until the socket would block. With TLS this is needed: bytes OpenSSL has already taken
    // off the socket would not make poll() report it readable again.
    for (;;) {
      std::size_t got = 0;
      if (ssl) {
        ERR_clear_error();
        if (SSL_read_ex(ssl, buf, sizeof buf, &got) != 1) {
          int e = SSL_get_error(ssl, 0);
          if (e == SSL_ERROR_WANT_WRITE) write_blocked = true;
          return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        }
      } else {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        got = static_cast<std::size_t>(n);
      }
      // This is where the receiving callbacks run, and so where handlers are started. Many
      // protocol errors do not come back negative: nghttp2 queues a GOAWAY for them, and run()
      // ends once it is written.
      if (nghttp2_session_mem_recv(session, buf, got) < 0) return false;
    }
  }

  void run() {
    if (!setup()) end = ending::gone;
    while (end == ending::none) {
      std::deque<h2_command> commands;
      {
        std::lock_guard lock(owner.mutex_);
        // The swap keeps the lock short and lets apply() run without it, as it must: apply()
        // settles completions, which takes the same mutex.
        commands.swap(conn->queue);
      }
      bool cork = std::any_of(commands.begin(), commands.end(), [](const h2_command& c) { return c.one_segment; });
      if (cork) set_cork(true);
      for (auto& c : commands) {
        apply(c);
        // nghttp2 would write a reset ahead of a head still queued for the same stream: what goes
        // in one segment is handed over command by command, in order.
        if (cork && end == ending::none && nghttp2_session_send(session) != 0) end = ending::gone;
      }
      // Cleared before the flush; on_send sets it again if the socket is still full, and POLLOUT
      // is then added below.
      write_blocked = false;
      if (end == ending::none && nghttp2_session_send(session) != 0) end = ending::gone;
      // Taking the cork out pushes the frames held back, so they can leave in one segment.
      if (cork) set_cork(false);
      if (end != ending::none) break;
      // True once a GOAWAY has gone out and the streams it still allowed have finished.
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) {
        end = ending::orderly;
        break;
      }
      // No time limit is needed: a command queued after the swap has also raised wake_fd, so
      // poll() returns at once instead of missing it.
      pollfd p[3] = {{owner.net_.stop_fd(), POLLIN, 0},
                     {conn->wake_fd, POLLIN, 0},
                     {fd, static_cast<short>(POLLIN | (write_blocked ? POLLOUT : 0)), 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        end = ending::gone;
        break;
      }
      if (p[0].revents) {
        end = ending::gone;
        break;
      }
      if (p[1].revents) {
        // One read resets the counter however many wake-ups it holds; the next pass takes all
        // their commands together.
        std::uint64_t count = 0;
        if (::read(conn->wake_fd, &count, sizeof count) < 0) {
          // Nothing to drain: another pass already took the count.
        }
      }
      // Hang-ups and errors also go through receive(), so that data the client sent before leaving
      // is still processed.
      if ((p[2].revents & (POLLIN | POLLHUP | POLLERR)) && !receive()) end = ending::gone;
    }
    finish_connection();
  }

  void set_cork(bool on) {
    int v = on ? 1 : 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }

  void finish_connection() {
    // First what the client sees at once, then the bookkeeping, then the lingering end of an orderly close.
    if (end == ending::reset) {
      // Lingering switched on with a time of 0 makes close() send a TCP reset and discard unsent
      // data.
      linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(fd);
      fd = -1;
    } else if (end == ending::orderly || end == ending::fin) {
      // Only an orderly end sends TLS close_notify. A drop by FIN leaves it out, so the client
      // sees the TCP stream end without it.
      if (ssl && end == ending::orderly) {
        ERR_clear_error();
        SSL_shutdown(ssl);
      }
      ::shutdown(fd, SHUT_WR);
    }
    // Closes the streams for their handlers: outstanding sends fail, and pause, wait_closed and
    // wait_gate return.
    for (auto& [id, s] : streams) retire(*s);
    streams.clear();
    {
      // A writer that sees the connection ended must also see its drop done, so both change at once.
      std::lock_guard lock(owner.mutex_);
      conn->ended = true;
      // Sets the fields directly because the mutex is already held here; complete() would try to
      // lock it a second time.
      auto settle = [](const std::shared_ptr<h2_completion>& done, bool ok) {
        if (!done) return;
        done->finished = true;
        done->ok = ok;
      };
      // A drop still in the queue counts as done, since the connection is over anyway; any other
      // command never ran and fails.
      for (auto& c : conn->queue) settle(c.done, c.what == h2_command::kind::drop);
      for (auto& g : goaways) settle(g, false);
      for (auto& d : drops) settle(d, true);
      conn->queue.clear();
    }
    goaways.clear();
    drops.clear();
    owner.changed_.notify_all();

    if (fd >= 0 && (end == ending::orderly || end == ending::fin)) {
      auto deadline = deadline_after(close_linger);
      char sink[16384];
      while (wait_fd(fd, POLLIN, owner.net_.stop_fd(), deadline) == wait_result::ready) {
        ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      }
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
    {
      std::lock_guard lock(owner.mutex_);
      std::erase(owner.live_, conn);
    }
    owner.changed_.notify_all();
    for (auto& t : handlers) t.join();
    handlers.clear();
  }
};

// ---- h2_stream_writer ----

bool h2_stream_writer::run(h2_command command, std::chrono::milliseconds limit) {
  std::vector<h2_command> one;
  one.push_back(std::move(command));
  return run_together(one, limit);
}

// The connection's thread takes its whole queue in one pass, so commands queued under one lock
// are applied together, in order.
bool h2_stream_writer::run_together(std::vector<h2_command>& commands, std::chrono::milliseconds limit) {
  auto done = std::make_shared<h2_completion>();
  // Only the last command is waited for, so the result says nothing about the ones before it.
  commands.back().done = done;
  std::unique_lock lock(owner_.mutex_);
  if (owner_.stopping_ || conn_->ended) return false;
  for (auto& c : commands) {
    c.stream_id = stream_id_;
    conn_->queue.push_back(std::move(c));
  }
  owner_.wake(*conn_);
  auto settled = [&] { return done->finished || owner_.stopping_ || conn_->ended; };
  wait_within(owner_.changed_, lock, limit, settled);
  // Running out of time gives false but does not withdraw the command, which may still be carried
  // out. The completion is shared, so settling it late is harmless.
  return done->finished && done->ok;
}

// Queues without waiting. It goes behind whatever the handler queued before, so earlier data is
// still sent first.
void h2_stream_writer::finish() {
  std::lock_guard lock(owner_.mutex_);
  if (owner_.stopping_ || conn_->ended) return;
  conn_->queue.push_back({.what = h2_command::kind::finish, .stream_id = stream_id_});
  owner_.wake(*conn_);
}

bool h2_stream_writer::send_headers(int status, const std::vector<header_field>& fields, bool end_stream) {
  return run({.what = h2_command::kind::headers, .status = status, .fields = fields, .end_stream = end_stream});
}

bool h2_stream_writer::send_data(std::string_view bytes, bool end_stream, std::chrono::milliseconds limit) {
  // The bytes are copied into the command, so the caller's view may go away even if the wait is
  // given up.
  return run({.what = h2_command::kind::data, .bytes = std::string(bytes), .end_stream = end_stream}, limit);
}

bool h2_stream_writer::send_trailers(const std::vector<header_field>& fields) {
  return run({.what = h2_command::kind::trailers, .fields = fields});
}

// END_STREAM goes on the last part present: with a body and no trailers the head leaves the stream
// open and the data ends it; with neither, the head does. The first part that fails stops the
// rest.
bool h2_stream_writer::reply(const h2_reply& r) {
  bool body = !r.body.empty();
  bool trailers = !r.trailers.empty();
  return send_headers(r.status, r.headers, !body && !trailers) && (!body || send_data(r.body, !trailers)) &&
         (!trailers || send_trailers(r.trailers));
}

bool h2_stream_writer::reset(std::uint32_t error_code) {
  return run({.what = h2_command::kind::reset, .error_code = error_code});
}

// Queued under one lock and marked `one_segment`, so that run() corks the socket and writes the
// head before it applies the reset. The result is the reset's.
bool h2_stream_writer::send_headers_then_reset(int status, const std::vector<header_field>& fields,
                                               std::uint32_t error_code) {
  std::vector<h2_command> both;
  both.push_back({.what = h2_command::kind::headers, .status = status, .fields = fields, .one_segment = true});
  both.push_back({.what = h2_command::kind::reset, .error_code = error_code, .one_segment = true});
  return run_together(both, no_limit);
}

bool h2_stream_writer::goaway(std::uint32_t error_code, std::int32_t last_stream_id) {
  return run({.what = h2_command::kind::goaway, .error_code = error_code, .last_stream_id = last_stream_id});
}

bool h2_stream_writer::close_connection(bool tcp_reset) {
  return run({.what = h2_command::kind::drop, .tcp_reset = tcp_reset});
}

bool h2_stream_writer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(owner_.mutex_);
  return !wait_within(owner_.changed_, lock, d, [&] { return owner_.stopping_ || stream_->closed; });
}

bool h2_stream_writer::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(owner_.mutex_);
  auto settled = [&] { return owner_.stopping_ || stream_->closed; };
  wait_within(owner_.changed_, lock, limit, settled);
  return stream_->closed;
}

bool h2_stream_writer::wait_gate(const std::string& name, std::chrono::milliseconds limit) {
  std::unique_lock lock(owner_.mutex_);
  auto open = [&] { return owner_.open_gates_.count(name) > 0; };
  auto settled = [&] { return open() || owner_.stopping_ || stream_->closed; };
  wait_within(owner_.changed_, lock, limit, settled);
  return open();
}

std::size_t h2_stream_writer::data_written() const {
  std::lock_guard lock(owner_.mutex_);
  return stream_->data_written;
}

std::optional<std::uint32_t> h2_stream_writer::client_reset() const {
  std::lock_guard lock(owner_.mutex_);
  return stream_->client_reset;
}

h2_handler reply_always(h2_reply reply) {
  return [reply = std::move(reply)](const h2_request&, h2_stream_writer& writer) { writer.reply(reply); };
}

// ---- h2_stand_in ----

h2_stand_in::h2_stand_in(h2_options options, h2_handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  options_.address = strip_brackets(options_.address);
}

// Returns null if the listener cannot be opened, with the reason in `error` when that is given.
// Connections are accepted only after that, and their callback keeps a plain pointer to the
// server, which stays valid when the unique_ptr is moved.
std::unique_ptr<h2_stand_in> h2_stand_in::start(h2_options options, h2_handler handler, std::string* error) {
  std::unique_ptr<h2_stand_in> server(new h2_stand_in(std::move(options), std::move(handler)));
  auto failure = server->net_.open(server->options_.address, server->options_.port, server->options_.cert_file,
                                   server->options_.key_file, select_h2);
  if (failure) {
    if (error) *error = *failure;
    return nullptr;
  }
  server->net_.start([s = server.get()](int fd, std::size_t number) { s->serve(fd, number); });
  return server;
}

h2_stand_in::~h2_stand_in() {
  {
    std::lock_guard lock(mutex_);
    // Set and announced before net_.stop(): a handler waiting without a limit must wake up, or its
    // connection's thread could not join it.
    stopping_ = true;
  }
  changed_.notify_all();
  net_.stop();
}

std::string h2_stand_in::authority() const {
  return authority_of(options_.address, net_.port() ? net_.port() : options_.port);
}

// One connection from handshake to end, on the thread that calls it.
void h2_stand_in::serve(int fd, std::size_t number) {
  SSL* ssl = nullptr;
  if (net_.tls()) {
    ssl = SSL_new(net_.tls());
    if (!ssl || SSL_set_fd(ssl, fd) != 1 || !accept_h2(ssl, fd, net_.stop_fd(), options_.tls_handshake_limit)) {
      ++tls_failures_;
      // No h2_session_io exists yet, so both are released by hand. SSL_free accepts the null left
      // when SSL_new failed.
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  auto conn = std::make_shared<h2_connection>();
  conn->number = number;
  // Non-blocking, so that draining the counter can never stall the connection's thread.
  conn->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // From here on `io` owns the descriptor and the TLS state, and the early returns below leave the
  // cleanup to its destructor.
  h2_session_io io(*this, conn, fd, ssl);
  if (conn->wake_fd < 0) return;
  {
    std::lock_guard lock(mutex_);
    // Checked under the lock that adds to `live_`, so a connection arriving during shutdown is not
    // started.
    if (stopping_) return;
    live_.push_back(conn);
  }
  io.run();
}

void h2_stand_in::wake(h2_connection& conn) {
  std::uint64_t one = 1;
  if (::write(conn.wake_fd, &one, sizeof one) < 0) {
    // The counter is far from overflowing; a failed wake-up cannot happen in practice.
  }
}

// Gives each live connection its own copy of the command and its own completion, then waits for
// them all under a single limit. With no live connections it returns true at once; one failure or
// one unfinished command makes it false.
bool h2_stand_in::to_all(const h2_command& command, std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<h2_completion>> pending;
  std::unique_lock lock(mutex_);
  for (auto& conn : live_) {
    if (conn->ended) continue;
    h2_command c = command;
    c.done = std::make_shared<h2_completion>();
    pending.push_back(c.done);
    conn->queue.push_back(std::move(c));
    wake(*conn);
  }
  auto all_settled = [&] {
    return stopping_ || std::all_of(pending.begin(), pending.end(), [](auto& d) { return d->finished; });
  };
  wait_within(changed_, lock, limit, all_settled);
  return std::all_of(pending.begin(), pending.end(), [](auto& d) { return d->finished && d->ok; });
}

bool h2_stand_in::goaway_all(std::uint32_t error_code, std::chrono::milliseconds limit) {
  return to_all({.what = h2_command::kind::goaway, .error_code = error_code}, limit);
}

bool h2_stand_in::drop_all(bool tcp_reset, std::chrono::milliseconds limit) {
  return to_all({.what = h2_command::kind::drop, .tcp_reset = tcp_reset}, limit);
}

void h2_stand_in::open_gate(const std::string& name) {
  {
    std::lock_guard lock(mutex_);
    // A gate stays open, so a wait_gate that starts later returns at once.
    open_gates_.insert(name);
  }
  changed_.notify_all();
}

void h2_stand_in::set_handler(h2_handler handler) { handler_.set(std::move(handler)); }

std::vector<h2_request> h2_stand_in::requests() const { return requests_.all(); }

bool h2_stand_in::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return requests_.wait_for(n, timeout);
}

std::vector<h2_reset> h2_stand_in::resets() const { return resets_.all(); }

bool h2_stand_in::wait_for_resets(std::size_t n, std::chrono::milliseconds timeout) const {
  return resets_.wait_for(n, timeout);
}

std::size_t h2_stand_in::open_connections() const {
  std::lock_guard lock(mutex_);
  // A connection that has ended but is still lingering remains in `live_`, so it has to be left
  // out here.
  return static_cast<std::size_t>(std::count_if(live_.begin(), live_.end(), [](auto& c) { return !c->ended; }));
}

}  // namespace testing_support
