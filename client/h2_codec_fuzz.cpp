// Fuzz target for the outbound client's HTTP/2 side: the input plays the server's half of a
// session, read by the client's own session over a socket pair, while one to three exchanges
// wait for their heads and read their bodies the way the relay does.
//
// Besides what the sanitizers catch, the session is held to what it promises: a stream never
// holds more unread body than its window; every head and trailer it hands on can go out to a
// browser as HTTP/1 lines; an exchange ends complete or with an error; none waits for ever once
// the server has gone, and the session then lets go of its connection; and the most heap a run
// takes stays within what its allowances and windows permit. That last check makes unbounded
// buffering a finding while it is still far too small to reach the RSS limit.
//
// Input: one shape byte (see read_shape), then segments of server bytes separated by "NEXT". A
// segment's first byte repeats it (0: sent once, 255: 256 times), so a few kilobytes can carry a
// flood or a window-filling body. Each segment ends with a turn: the client runs until it has
// nothing left to do, slow readers take one step, and further streams open once the peer's limit
// allows them.
#include <sanitizer/allocator_interface.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/h2_session.hpp"
#include "fuzz/check.hpp"
#include "io/would_block.hpp"
#include "url/url.hpp"

namespace {

namespace net = boost::asio;
using outbound::error_code;

constexpr auto nothrow = net::as_tuple(net::use_awaitable);
constexpr std::string_view segment_marker = "NEXT";

// The product allows 10 MiB of reply head; the same rule with a smaller allowance is reached by
// inputs of a few kilobytes.
constexpr std::size_t head_allowance = 16 * 1024;

struct shape {
  std::size_t streams;    // exchanges opened, as the peer's limit allows
  bool slow;              // a slow browser: one body piece, or one interim head, a turn
  std::size_t read_size;  // the reader's piece; 32 KiB is the relay's own
  int body;               // the request's body: none, in memory, or streamed from the browser
  bool leaves;            // the browser goes away a turn after its exchange started
};

shape read_shape(std::uint8_t b) {
  static constexpr std::size_t read_sizes[] = {13, 512, 4096, 32 * 1024};
  return {1 + (b & 3u) % 3, (b & 4u) != 0, read_sizes[(b >> 3) & 3u], ((b >> 5) & 3) % 3, (b & 0x80u) != 0};
}

// What the readers share with the driver.
struct pace {
  explicit pace(net::io_context& io) : turn(io, outbound::clock::time_point::max()) {}
  net::steady_timer turn;      // cancelled to give slow readers a step
  bool draining = false;       // the server has gone: nobody waits for a turn any more
  std::uint64_t progress = 0;  // what readers were handed: heads, body pieces, ends
  net::awaitable<void> wait_turn() {
    if (!draining) co_await turn.async_wait(nothrow);
  }
};

// A browser's upload relayed as it arrives: a few pieces of unknown total length.
class browser_body : public outbound::body_source {
 public:
  std::optional<std::uint64_t> length() const override { return std::nullopt; }
  net::awaitable<std::pair<error_code, std::size_t>> read(char* out, std::size_t cap) override {
    std::size_t n = std::min({cap, left_, std::size_t{100}});
    std::memset(out, 'a', n);
    left_ -= n;
    co_return std::pair{error_code{}, n};
  }

 private:
  std::size_t left_ = 300;
};

struct reader {
  outbound::request req;
  browser_body upload;
  std::unique_ptr<outbound::h2_stream> stream;
  std::unique_ptr<char[]> buf;
  std::size_t head_bytes = 0;  // of the heads handed on so far, as the allowance counts them
  std::size_t opened_in = 0;   // the turn its stream opened in
  bool finished = false;
};

// Every field can be written to a browser as an HTTP/1 header line, unchanged.
void check_fields(const http1::fields& f) {
  for (const auto& x : f) {
    FUZZ_CHECK(http1::is_token(x.name));
    FUZZ_CHECK(x.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
}

// What the allowance counts for a field list: each name and value and 32 bytes more.
std::size_t allowance_cost(const http1::fields& f) {
  std::size_t n = 0;
  for (const auto& x : f) n += x.name.size() + x.value.size() + 32;
  return n;
}

// A head handed on: it can be relayed, and all heads of one exchange share one allowance.
void check_head(reader& r, const http1::fields& f) {
  check_fields(f);
  r.head_bytes += std::string_view(":status").size() + 3 + 32 + allowance_cost(f);
  FUZZ_CHECK(r.head_bytes <= head_allowance);
}

// Reads the body as the relay does: once something is there, takes all of it in pieces without
// waiting again, so one round takes what the stream held when its wait ended. A slow browser
// instead takes one piece a turn, which lets the stream fill its window; once the server has
// gone, every reader drains.
net::awaitable<void> read_body(reader& r, const shape& sh, pace& p) {
  auto& s = *r.stream;
  for (;;) {
    bool one_piece = sh.slow && !p.draining;
    if (one_piece) co_await p.wait_turn();
    else co_await s.wait_readable();
    std::size_t held = 0;
    do {
      auto [ec, n] = co_await s.read_ready(r.buf.get(), sh.read_size);
      if (io::would_block(ec)) break;
      held += n;
      FUZZ_CHECK(held <= outbound::stream_window);
      ++p.progress;
      if (ec) {
        FUZZ_CHECK(!s.complete());
        co_return;
      }
      if (n == 0) {
        FUZZ_CHECK(s.complete());
        check_fields(s.trailers());
        FUZZ_CHECK(allowance_cost(s.trailers()) <= head_allowance);
        co_return;
      }
    } while (!one_piece);
  }
}

net::awaitable<void> exchange(reader& r, const shape& sh, pace& p) {
  bool head_read = false;
  {
    outbound::reply_head head;
    bool refused = false;
    error_code ec = co_await r.stream->await_head(r.req, std::nullopt, head, refused);
    if (ec) {
      FUZZ_CHECK(!r.stream->complete());
    } else {
      FUZZ_CHECK(!refused);
      FUZZ_CHECK(head.status >= 200 && head.status <= 999);
      check_head(r, head.headers);
      ++p.progress;
      head_read = true;
    }
  }
  if (head_read) co_await read_body(r, sh, p);
  // The relay lets go of the reply here; the session forgets the stream.
  r.stream.reset();
  r.finished = true;
}

// The most the heap held, from the sanitizer's allocation hooks: a head or a body that was held
// only for a moment, and let go before the turn ended, counts too.
class heap_meter {
 public:
  // Starts counting from what is held now.
  static std::int64_t restart() {
    peak_ = live_.load();
    return peak_;
  }
  static std::int64_t peak() { return peak_; }
  static void install() { __sanitizer_install_malloc_and_free_hooks(on_alloc, on_free); }

 private:
  static void on_alloc(const volatile void*, std::size_t n) {
    std::int64_t now = live_ += static_cast<std::int64_t>(n);
    std::int64_t seen = peak_;
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  static void on_free(const volatile void* p) { live_ -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)); }

  static inline std::atomic<std::int64_t> live_{0};
  static inline std::atomic<std::int64_t> peak_{0};
};

// One session on one end of a socket pair; the other end is the server, written by the driver.
class session_run {
 public:
  explicit session_run(shape sh) : sh_(sh), pace_(io_) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    server_ = fds[1];
    auto c = std::make_unique<outbound::connection>(io_.get_executor());
    c->adopt(fds[0]);
    c->key = "https://fuzz.test";
    c->spoken = outbound::protocol::h2;
    profile_.max_reply_head = head_allowance;
    url_ = *weburl::parse("https://fuzz.test/v1/audio/speech");
    baseline_ = heap_meter::restart();
    session_ = outbound::h2_session::start(std::move(c), nullptr, profile_);
    open_streams();
    settle();
  }
  ~session_run() { ::close(server_); }
  session_run(const session_run&) = delete;
  session_run& operator=(const session_run&) = delete;

  // One segment: all its repetitions as fast as the client reads them, then a turn.
  void play(std::string_view bytes, std::size_t times) {
    for (std::size_t i = 0; i < times && server_open_; ++i) send(bytes);
    turn();
  }

  // The server goes away: every exchange must end, and the session with them.
  void finish() {
    pace_.draining = true;
    ::shutdown(server_, SHUT_WR);
    turn();
    for (const auto& r : readers_) FUZZ_CHECK(r->finished);
    std::weak_ptr<outbound::h2_session> gone = session_;
    session_.reset();
    settle();
    FUZZ_CHECK(gone.expired());
  }

 private:
  // While the socket is full the client runs turns. A client that reads nothing in a whole turn
  // in which its readers were handed nothing either will never read again: it has stalled.
  void send(std::string_view bytes) {
    std::uint64_t progress_when_full = ~std::uint64_t{0};
    while (!bytes.empty()) {
      ssize_t n = ::send(server_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        progress_when_full = ~std::uint64_t{0};
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        FUZZ_CHECK(pace_.progress != progress_when_full);
        progress_when_full = pace_.progress;
        turn();
      } else {
        server_open_ = false;  // the client closed the connection
        return;
      }
    }
  }

  void turn() {
    ++turns_;
    settle();
    if (pace_.turn.cancel() > 0) settle();
    if (sh_.leaves && browsers_leave()) settle();
    check_holdings();
    if (open_streams()) settle();
  }

  // The browser's departure cancels its exchange from outside, whatever the exchange waits for.
  bool browsers_leave() {
    bool any = false;
    for (auto& r : readers_)
      if (r->stream && r->opened_in + 1 == turns_) {
        r->stream->cancel();
        any = true;
      }
    return any;
  }

  // True when a stream was opened.
  bool open_streams() {
    std::size_t before = readers_.size();
    while (readers_.size() < sh_.streams && session_->can_open_stream()) {
      auto r = std::make_unique<reader>();
      prepare(*r);
      r->stream = session_->open(r->req, url_, profile_);
      if (!r->stream) break;
      r->opened_in = turns_;
      net::co_spawn(io_, exchange(*r, sh_, pace_), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
      readers_.push_back(std::move(r));
    }
    return readers_.size() > before;
  }

  void prepare(reader& r) {
    r.req.url = "https://fuzz.test/v1/audio/speech";
    r.req.headers.push_back({"Content-Type", "application/json"});
    if (sh_.body != 0) r.req.method = "POST";
    if (sh_.body == 1) r.req.body = R"({"input":"Hello there"})";
    if (sh_.body == 2) r.req.stream = &r.upload;
    r.buf.reset(new char[sh_.read_size]);
    r.req.on_interim = [this, &r](int status, const http1::fields& h) -> net::awaitable<void> {
      FUZZ_CHECK(status >= 100 && status <= 199 && status != 101);
      check_head(r, h);
      ++pace_.progress;
      if (sh_.slow) co_await pace_.wait_turn();
    };
  }

  // Runs the client until it has nothing left to do, throwing away what it sends. Every step is
  // one handler: a session that keeps itself busy with no input is a busy loop, and a finding.
  void settle() {
    for (int step = 1; step <= 100000; ++step) {
      if (step % 64 == 0) discard_client_output();
      if (poll_one()) continue;
      // Room for the client's writes may be all it waits for.
      discard_client_output();
      if (!poll_one()) return;
    }
    fuzzing::broken(__FILE__, __LINE__, "the client never settles");
  }

  bool poll_one() {
    if (io_.stopped()) io_.restart();
    return io_.poll_one() > 0;
  }

  void discard_client_output() {
    static char sink[64 * 1024];
    while (::recv(server_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }

  // A stream may hold its heads (the allowance counts 32 bytes per field; a field costs 64 in its
  // list plus its name and value, and a list may have twice the room it uses), its trailers under
  // an allowance of their own, and a window of body in a buffer up to twice its size. The rest is
  // of fixed size: nghttp2's tables, the session's buffers, the readers'.
  void check_holdings() {
    constexpr auto per_stream = static_cast<std::int64_t>(2 * 4 * head_allowance + 2 * outbound::stream_window);
    constexpr std::int64_t fixed = 512 * 1024;
    FUZZ_CHECK(heap_meter::peak() - baseline_ <= fixed + static_cast<std::int64_t>(sh_.streams) * per_stream);
  }

  shape sh_;
  net::io_context io_{1};
  pace pace_;
  int server_ = -1;
  bool server_open_ = true;
  outbound::profile profile_;
  weburl::parsed_url url_;
  std::int64_t baseline_ = 0;
  std::size_t turns_ = 0;
  std::shared_ptr<outbound::h2_session> session_;
  std::vector<std::unique_ptr<reader>> readers_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  heap_meter::install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest = fuzzing::as_text(data + 1, size - 1);
  session_run run(read_shape(data[0]));
  while (!rest.empty()) {
    std::size_t end = rest.find(segment_marker);
    std::string_view segment = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + segment_marker.size());
    if (segment.empty()) continue;
    run.play(segment.substr(1), std::size_t{1} + static_cast<unsigned char>(segment[0]));
  }
  run.finish();
  return 0;
}
