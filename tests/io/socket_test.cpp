#include <arpa/inet.h>
#include <sys/epoll.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "io/event.hpp"
#include "io/listener.hpp"
#include "io/loop.hpp"
#include "io/socket.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using io::error_code;

constexpr auto bound = 2s;
const std::string last_bytes = "the last bytes";

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int bound_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) ADD_FAILURE() << "listen";
  return fd;
}

// A connected loopback pair: `near`, non-blocking, for the unit; `far`, the test's plain end.
struct tcp_pair {
  int near = -1;
  int far = -1;
};

tcp_pair connected_pair() {
  const int listener = bound_listener();
  tcp_pair p;
  p.far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port_of(listener));
  if (::connect(p.far, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect";
  p.near = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ::close(listener);
  return p;
}

// A loopback port nothing listens on (bound, then closed), so connecting there is refused.
net::ip::tcp::endpoint refusing_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  const std::uint16_t port = port_of(fd);
  ::close(fd);
  return {net::ip::address_v4::loopback(), port};
}

void send_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// How a stream ends; `refused` is an error with no bytes before it.
enum class ending { end_of_stream, reset, refused };

// Ends the far side's stream: a FIN, or a reset (an abortive close, which also closes `fd`).
void end_stream(int& fd, ending how) {
  if (how == ending::end_of_stream) {
    ::shutdown(fd, SHUT_WR);
    return;
  }
  const linger abort_on_close{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd);
  fd = -1;
}

// Who runs the loop: Asio, with the loop's epoll set as one of its descriptors (the tests'
// and tools' contexts), or the loop itself, with the context as its queue of handlers (the
// service's).
enum class driven_by { asio, own };

class IoSocket : public testing::TestWithParam<driven_by> {
 protected:
  IoSocket() {
    if (GetParam() == driven_by::asio)
      nested.emplace(loop, ctx);
    else
      own.emplace(loop, ctx);
  }
  // Runs handlers until `done` holds or the bound passes; whether it holds.
  bool run_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      if (own)
        own->run_once(limit);
      else
        ctx.run_one_for(limit - std::chrono::steady_clock::now());
    }
    return done();
  }
  // Runs whatever is ready now, the loop's own events included.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      if (own)
        own->run_once(io::clock::now());
      else
        ctx.poll();
    }
  }

  net::io_context ctx;
  io::loop loop{ctx.get_executor()};
  std::optional<io::nested_driver> nested;
  std::optional<io::own_driver> own;
};

INSTANTIATE_TEST_SUITE_P(Drivers, IoSocket, testing::Values(driven_by::asio, driven_by::own),
                         [](const testing::TestParamInfo<driven_by>& info) {
                           return std::string(info.param == driven_by::asio ? "Asio" : "Own");
                         });

// What a reader saw: the bytes, how the stream ended, and how often its wait completed.
struct reading {
  std::string bytes;
  error_code end;
  int wakes = 0;
  bool done = false;
};

// Reads `s` to its end, waiting whenever a read would block. `at_first_park`, if set, is posted
// once the reader holds every byte and has parked its wait; `after_first` runs once the first
// bytes are in.
net::awaitable<void> read_to_end(io::socket& s, reading& r, std::function<void()> at_first_park,
                                 std::function<void()> after_first = {}) {
  std::array<std::byte, 64> buffer{};
  for (;;) {
    error_code ec;
    const std::size_t n = s.receive_now(buffer, ec);
    r.bytes.append(reinterpret_cast<const char*>(buffer.data()), n);
    if (n > 0 && after_first) std::exchange(after_first, {})();
    if (ec == net::error::would_block) {
      if (at_first_park && r.bytes == last_bytes) net::post(co_await net::this_coro::executor, std::exchange(at_first_park, {}));
      const auto until = io::clock::now() + bound;
      auto [waited] = co_await s.async_readable(until, net::as_tuple(net::use_awaitable));
      ++r.wakes;
      if (!waited) continue;
      ec = waited;
    }
    if (ec) {
      r.end = ec;
      break;
    }
  }
  r.done = true;
}

TEST_P(IoSocket, EndingsReachTheReaderOnce) {
  struct row {
    const char* name;
    ending how;
    bool after;  // the ending comes once the reader has read the bytes and parked
    error_code expected;
  };
  const row rows[] = {
      {"end of stream with the last bytes", ending::end_of_stream, false, net::error::eof},
      {"end of stream after the last bytes", ending::end_of_stream, true, net::error::eof},
      {"reset with the last bytes", ending::reset, false, net::error::connection_reset},
      {"reset after the last bytes", ending::reset, true, net::error::connection_reset},
      {"error: a connect refused", ending::refused, false, net::error::connection_refused},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const bool refused = r.how == ending::refused;
    tcp_pair p;
    std::optional<io::socket> made;
    if (refused) {
      made.emplace(loop, refusing_port());
    } else {
      p = connected_pair();
      made.emplace(loop, p.near);
      send_all(p.far, last_bytes);
      if (!r.after) end_stream(p.far, r.how);  // both before the loop's next pass
    }
    io::socket& s = *made;
    reading seen;
    std::function<void()> later;
    if (r.after) later = [&] { end_stream(p.far, r.how); };
    net::co_spawn(ctx, read_to_end(s, seen, later), net::detached);
    ASSERT_TRUE(run_until([&] { return seen.done; }));

    EXPECT_EQ(seen.bytes, refused ? "" : last_bytes);
    EXPECT_EQ(seen.end, r.expected);
    if (refused) {
      // The refusal comes from the connect itself, or from the one read after its event.
      EXPECT_LE(seen.wakes, 1);
      EXPECT_LE(s.reads_made(), 1u);
    } else {
      // One wake for the bytes (which brought the ending too, or not), one for a later ending;
      // a read for the bytes and one that found the ending.
      EXPECT_EQ(seen.wakes, r.after ? 2 : 1);
      EXPECT_EQ(s.reads_made(), 2u);
    }

    // The ending is the answer from now on, without asking the kernel, and a wait never parks.
    const std::uint64_t reads = s.reads_made();
    std::array<std::byte, 8> buffer{};
    error_code again;
    EXPECT_EQ(s.receive_now(buffer, again), 0u);
    EXPECT_EQ(again, r.expected);
    EXPECT_EQ(s.reads_made(), reads);
    std::optional<error_code> waited;
    s.async_readable(io::clock::now() + bound, [&](error_code ec) { waited = ec; });
    ASSERT_TRUE(run_until([&] { return waited.has_value(); }));
    EXPECT_FALSE(*waited);
    if (p.far >= 0) ::close(p.far);
  }
}

// A wait on a socket or on an event, with the four ways it can end.
struct waited_thing {
  enum class kind { socket, event };

  waited_thing(io::loop& l, kind k) {
    if (k == kind::event) {
      ev.emplace(l);
      return;
    }
    p = connected_pair();
    sock.emplace(l, p.near);
  }
  ~waited_thing() {
    if (p.far >= 0) ::close(p.far);
  }

  template <class Handler>
  void wait(io::time_point until, Handler h) {
    if (ev)
      ev->async_wait(until, std::move(h));
    else
      sock->async_readable(until, std::move(h));
  }
  // What the wait is for: a notify, or bytes.
  void happen() {
    if (ev)
      ev->notify();
    else
      send_all(p.far, "x");
  }
  void close() {
    if (ev)
      ev->close();
    else
      sock->close();
  }
  void destroy() {
    ev.reset();
    sock.reset();
  }

  tcp_pair p;
  std::optional<io::event> ev;
  std::optional<io::socket> sock;
};

TEST_P(IoSocket, AWaitEndsByItsEventDeadlineCancellationOrClose) {
  enum class first { event, deadline, cancellation, close };
  struct row {
    const char* name;
    first winner;
    error_code expected;
  };
  const row rows[] = {
      {"event", first::event, {}},
      {"deadline", first::deadline, net::error::timed_out},
      {"cancellation", first::cancellation, net::error::operation_aborted},
      {"close", first::close, net::error::operation_aborted},
  };
  for (const auto k : {waited_thing::kind::socket, waited_thing::kind::event}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(k == waited_thing::kind::socket ? "socket, " : "event, ") + r.name);
      waited_thing w(loop, k);
      net::cancellation_signal cancel;
      int completions = 0;
      error_code got;
      const auto until = io::clock::now() + (r.winner == first::deadline ? 20ms : std::chrono::milliseconds(bound));
      w.wait(until, net::bind_cancellation_slot(cancel.slot(), [&](error_code ec) {
               ++completions;
               got = ec;
             }));
      settle();
      ASSERT_EQ(completions, 0) << "completed before anything happened";
      switch (r.winner) {
        case first::event: w.happen(); break;
        case first::deadline: break;
        case first::cancellation: cancel.emit(net::cancellation_type::terminal); break;
        case first::close: w.close(); break;
      }
      ASSERT_TRUE(run_until([&] { return completions > 0; }));
      EXPECT_EQ(got, r.expected);
      // Nothing of the wait is left: no deadline on the heap, no handler in the slot.
      EXPECT_EQ(loop.timers_armed(), 0u);
      EXPECT_FALSE(cancel.slot().has_handler());

      // The other endings, and the waited thing gone, complete nothing more.
      if (r.winner != first::event) w.happen();
      cancel.emit(net::cancellation_type::terminal);
      w.close();
      w.destroy();
      cancel.emit(net::cancellation_type::terminal);
      settle();
      EXPECT_EQ(completions, 1);
    }
  }
}

TEST_P(IoSocket, ADeadlineWakesTheDriverSoonerThanTheOneItWasSleepingOn) {
  io::event late(loop), soon(loop);
  std::optional<error_code> late_got, soon_got;
  late.async_wait(io::clock::now() + bound, [&](error_code ec) { late_got = ec; });
  settle();
  soon.async_wait(io::clock::now() + 20ms, [&](error_code ec) { soon_got = ec; });
  ASSERT_TRUE(run_until([&] { return soon_got.has_value(); }));
  EXPECT_EQ(*soon_got, net::error::timed_out);
  EXPECT_FALSE(late_got.has_value());
  EXPECT_EQ(loop.timers_armed(), 1u);
}

// The events `fd` is registered for in the epoll set `epoll_fd`, as the kernel reports them,
// less the error and hang-up it always adds.
std::uint32_t registered_events(int epoll_fd, int fd) {
  FILE* info = std::fopen(("/proc/self/fdinfo/" + std::to_string(epoll_fd)).c_str(), "r");
  if (info == nullptr) return 0;
  char line[256];
  std::uint32_t events = 0;
  int tfd = -1;
  while (std::fgets(line, sizeof line, info) != nullptr)
    if (std::sscanf(line, "tfd: %d events: %x", &tfd, &events) == 2 && tfd == fd) break;
  std::fclose(info);
  return tfd == fd ? events & ~static_cast<std::uint32_t>(EPOLLERR | EPOLLHUP) : 0;
}

// Bytes that show a piece lost, repeated or out of place.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

// Small socket buffers on both sides, so that a megabyte fills the way between them.
void make_small(const tcp_pair& p) {
  const int size = 16 * 1024;
  ::setsockopt(p.near, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(p.far, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Reads `size` bytes from the blocking socket `fd`, each read bounded.
std::string receive_blocking(int fd, std::size_t size) {
  const timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buffer[65536];
  while (got.size() < size) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// One write_all: how it ended and how often.
struct writing {
  error_code ec;
  int completions = 0;
};

net::awaitable<void> write_pieces(io::socket& s, const std::string& bytes, io::clock::duration limit, writing& w) {
  // Three pieces, so that a write resumed inside the second one shows a wrong offset.
  const std::size_t third = bytes.size() / 3;
  const std::array<net::const_buffer, 3> pieces{net::buffer(bytes.data(), third), net::buffer(bytes.data() + third, third),
                                                net::buffer(bytes.data() + 2 * third, bytes.size() - 2 * third)};
  w.ec = co_await s.write_all(pieces, limit);
  ++w.completions;
}

TEST_P(IoSocket, AWriteGoesStraightOutOrWaitsForRoomUntilThePeerReads) {
  struct row {
    const char* name;
    std::size_t size;
    bool fills;  // more than the way between the sockets holds
  };
  const row rows[] = {
      {"a write the socket takes at once", 4096, false},
      {"a write that fills the socket", 1 << 20, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tcp_pair p = connected_pair();
    make_small(p);
    io::socket s(loop, p.near);
    const std::string bytes = pattern(r.size);
    writing w;
    net::co_spawn(ctx, write_pieces(s, bytes, bound, w), net::detached);
    settle();
    // Whole at once, or waiting for room with EPOLLOUT registered only now.
    EXPECT_EQ(w.completions, r.fills ? 0 : 1);
    EXPECT_EQ((registered_events(loop.epoll_fd(), p.near) & EPOLLOUT) != 0, r.fills);

    std::string got;
    std::thread peer([&] { got = receive_blocking(p.far, bytes.size()); });
    const bool done = run_until([&] { return w.completions > 0; });
    peer.join();
    ASSERT_TRUE(done);
    EXPECT_FALSE(w.ec);
    EXPECT_TRUE(got == bytes) << "received " << got.size() << " of " << bytes.size() << " bytes, or other bytes";
    // Drained: one change took EPOLLOUT off again, and nothing completes a second time.
    EXPECT_EQ(registered_events(loop.epoll_fd(), p.near), static_cast<std::uint32_t>(EPOLLIN | EPOLLRDHUP | EPOLLET));
    settle();
    EXPECT_EQ(w.completions, 1);
    ::close(p.far);
  }
}

TEST_P(IoSocket, ABlockedWriteEndsOnceByItsProgressLimitOrThePeersReset) {
  struct row {
    const char* name;
    io::clock::duration limit;
    bool peer_resets;
    error_code expected;
  };
  const row rows[] = {
      {"the peer never reads", 50ms, false, net::error::timed_out},
      {"the peer resets", bound, true, net::error::connection_reset},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    tcp_pair p = connected_pair();
    make_small(p);
    io::socket s(loop, p.near);
    const std::string bytes = pattern(1 << 20);
    writing w;
    net::co_spawn(ctx, write_pieces(s, bytes, r.limit, w), net::detached);
    settle();
    ASSERT_EQ(w.completions, 0) << "the socket never filled";
    if (r.peer_resets) end_stream(p.far, ending::reset);
    ASSERT_TRUE(run_until([&] { return w.completions > 0; }));
    EXPECT_EQ(w.ec, r.expected);
    // Nothing left parked: no deadline, no EPOLLOUT, and the writer's place is free.
    EXPECT_EQ(loop.timers_armed(), 0u);
    EXPECT_EQ(registered_events(loop.epoll_fd(), p.near) & EPOLLOUT, 0u);
    std::optional<error_code> room;
    s.async_writable(io::clock::now() + bound, [&](error_code ec) { room = ec; });
    if (r.peer_resets) {
      // The reset is the socket's answer from now on, to a wait, a send and a read alike.
      ASSERT_TRUE(run_until([&] { return room.has_value(); }));
      EXPECT_EQ(*room, error_code{});
      error_code again;
      const std::array<net::const_buffer, 1> one{net::buffer(bytes.data(), 1)};
      EXPECT_EQ(s.send_now(one, again), 0u);
      EXPECT_EQ(again, r.expected);
      std::array<std::byte, 8> buffer{};
      s.receive_now(buffer, again);
      EXPECT_EQ(again, r.expected);
    } else {
      // The peer reading now makes room: the new wait, not the ended write, sees it.
      std::string got;
      std::thread peer([&] { got = receive_blocking(p.far, 64 * 1024); });
      const bool woke = run_until([&] { return room.has_value(); });
      peer.join();
      ASSERT_TRUE(woke);
      EXPECT_EQ(*room, error_code{});
      EXPECT_EQ(got, bytes.substr(0, got.size()));
    }
    settle();
    EXPECT_EQ(w.completions, 1);
    if (p.far >= 0) ::close(p.far);
  }
}

TEST_P(IoSocket, AConnectEndsOnceConnectedOrRefused) {
  struct row {
    const char* name;
    bool listening;
    error_code expected;
  };
  const row rows[] = {
      {"a port that listens", true, {}},
      {"a port that refuses", false, net::error::connection_refused},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const int listener = r.listening ? bound_listener() : -1;
    const net::ip::tcp::endpoint peer =
        r.listening ? net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port_of(listener)) : refusing_port();
    io::socket s(loop, peer);
    int completions = 0;
    error_code got;
    s.async_connected(io::clock::now() + bound, [&](error_code ec) {
      ++completions;
      got = ec;
    });
    ASSERT_TRUE(run_until([&] { return completions > 0; }));
    EXPECT_EQ(got, r.expected);
    // One change took off the EPOLLOUT the connect was waiting with.
    EXPECT_EQ(registered_events(loop.epoll_fd(), s.native_handle()), static_cast<std::uint32_t>(EPOLLIN | EPOLLRDHUP | EPOLLET));
    // Asked again, it answers the same at once.
    std::optional<error_code> again;
    s.async_connected(io::clock::now() + bound, [&](error_code ec) { again = ec; });
    ASSERT_TRUE(run_until([&] { return again.has_value(); }));
    EXPECT_EQ(*again, r.expected);
    settle();
    EXPECT_EQ(completions, 1);

    // A send goes through the connection, or gives the refusal.
    error_code sent;
    const std::array<net::const_buffer, 1> hello{net::buffer(last_bytes)};
    const std::size_t n = s.send_now(hello, sent);
    EXPECT_EQ(sent, r.expected);
    if (r.listening) {
      EXPECT_EQ(n, last_bytes.size());
      const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      EXPECT_EQ(receive_blocking(accepted, last_bytes.size()), last_bytes);
      ::close(accepted);
      ::close(listener);
    }
  }
}

TEST_P(IoSocket, AStreamThatKeepsFillingItsBufferLetsTheOthersGoFirst) {
  tcp_pair busy_pair = connected_pair(), other_pair = connected_pair();
  io::socket busy(loop, busy_pair.near), other(loop, other_pair.near);
  const std::string bulk = pattern(32 * 1024);
  send_all(busy_pair.far, bulk);
  end_stream(busy_pair.far, ending::end_of_stream);
  reading busy_seen, other_seen;
  std::size_t busy_read_when_other_done = 0;
  // The other stream's bytes come only once the busy one is reading, so that they can only be
  // read first if the busy reader gives way.
  net::co_spawn(ctx, read_to_end(busy, busy_seen, {}, [&] {
                  send_all(other_pair.far, last_bytes);
                  end_stream(other_pair.far, ending::end_of_stream);
                }),
                net::detached);
  net::co_spawn(ctx, read_to_end(other, other_seen, {}), net::detached);
  ASSERT_TRUE(run_until([&] {
    if (other_seen.done && busy_read_when_other_done == 0) busy_read_when_other_done = busy_seen.bytes.size();
    return other_seen.done && busy_seen.done;
  }));
  EXPECT_EQ(other_seen.bytes, last_bytes);
  EXPECT_LT(busy_read_when_other_done, bulk.size());
  // Giving way loses nothing, and the reader yields without asking the kernel in vain.
  EXPECT_TRUE(busy_seen.bytes == bulk);
  EXPECT_EQ(busy_seen.end, net::error::eof);
  EXPECT_EQ(busy.reads_made(), bulk.size() / 64 + 1);
  ::close(busy_pair.far);
  ::close(other_pair.far);
}

// The peer-gone watch: an end of stream or a reset calls it once, also one known before the
// watch began (then in a later pass, never from inside on_peer_gone); bytes arriving first end
// the watch, so the end that follows them calls nothing.
TEST_P(IoSocket, APeerGoneWatchFiresOnceForAnEndingAndNeverAfterBytes) {
  struct {
    const char* name;
    ending how;
    bool ended_before_watch;
    bool bytes_first;
    bool pipelined;  // unread bytes (a next request) come with the end of stream
    int calls;
  } rows[] = {
      {"end of stream", ending::end_of_stream, false, false, false, 1},
      {"reset", ending::reset, false, false, false, 1},
      {"end of stream known before the watch", ending::end_of_stream, true, false, false, 1},
      {"bytes, then end of stream", ending::end_of_stream, false, true, false, 0},
      {"a next request and the end of stream together", ending::end_of_stream, false, false, true, 0},
      {"a next request and the end of stream, known before the watch", ending::end_of_stream, true, false, true, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    tcp_pair p = connected_pair();
    io::socket s(loop, p.near);
    int calls = 0;
    if (r.pipelined) send_all(p.far, last_bytes);
    if (r.ended_before_watch) {
      end_stream(p.far, r.how);
      ASSERT_TRUE(run_until([&] { return s.may_read(); }));
    }
    s.on_peer_gone([](void* n) { ++*static_cast<int*>(n); }, &calls);
    EXPECT_EQ(calls, 0);
    if (r.bytes_first) {
      send_all(p.far, last_bytes);
      ASSERT_TRUE(run_until([&] { return s.may_read(); }));
      std::array<std::byte, 64> buffer;
      error_code ec;
      EXPECT_EQ(s.receive_now(buffer, ec), last_bytes.size());
    }
    if (!r.ended_before_watch) end_stream(p.far, r.how);
    ASSERT_TRUE(run_until([&] { return s.may_read() && (calls > 0 || r.calls == 0); }));
    settle();
    EXPECT_EQ(calls, r.calls);
    if (p.far >= 0) ::close(p.far);
  }
}

class IoListener : public IoSocket {};
INSTANTIATE_TEST_SUITE_P(Drivers, IoListener, testing::Values(driven_by::asio, driven_by::own),
                         [](const testing::TestParamInfo<driven_by>& info) {
                           return std::string(info.param == driven_by::asio ? "Asio" : "Own");
                         });

// Connections that arrived together come with one edge: every one is accepted without another
// event, and only once the kernel has none left does accepting wait, for the next one.
TEST_P(IoListener, AcceptsEveryWaitingConnectionBeforeItWaits) {
  error_code ec;
  const sockaddr_in any_port = loopback(0);
  auto l = io::listener::open(loop, reinterpret_cast<const sockaddr*>(&any_port), sizeof any_port, {}, ec);
  ASSERT_TRUE(l) << ec.message();
  const std::uint16_t port = l->local_endpoint().port();
  auto dial = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  std::vector<int> dialled{dial(), dial(), dial()};
  std::vector<int> accepted;
  bool waiting = false;
  net::co_spawn(ctx, [&]() -> net::awaitable<void> {
    for (;;) {
      error_code e;
      const int fd = l->accept_now(e);
      if (fd >= 0) {
        accepted.push_back(fd);
        continue;
      }
      if (e != net::error::would_block) co_return;
      waiting = true;
      auto [w] = co_await l->async_acceptable(io::no_deadline, net::as_tuple(net::use_awaitable));
      waiting = false;
      if (w) co_return;
    }
  }, net::detached);
  // Read one at a time per edge, the second and third would wait for ever.
  ASSERT_TRUE(run_until([&] { return accepted.size() == 3 && waiting; }));
  dialled.push_back(dial());
  ASSERT_TRUE(run_until([&] { return accepted.size() == 4 && waiting; }));
  // Every accepted connection is non-blocking, for the sockets of the unit.
  for (int fd : accepted) EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  l->close();
  ASSERT_TRUE(run_until([&] { return !waiting; }));
  for (int fd : accepted) ::close(fd);
  for (int fd : dialled) ::close(fd);
}

}  // namespace

namespace {

TEST_P(IoSocket, WorkFromAnotherThreadWakesTheLoopAsleep) {
  // Armed far away, so that the driver sleeps on it (or on nothing) when the work comes.
  io::event never(loop);
  std::optional<error_code> unused;
  never.async_wait(io::clock::now() + std::chrono::hours(1), [&](error_code ec) { unused = ec; });
  settle();
  const auto loop_thread = std::this_thread::get_id();
  bool ran_on_the_loops_thread = false;
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    loop.post_from_thread([&] { ran_on_the_loops_thread = std::this_thread::get_id() == loop_thread; });
  });
  const bool ran = run_until([&] { return ran_on_the_loops_thread; });
  other.join();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(unused.has_value());
}

// A coroutine parked on a socket when its context goes is destroyed with the context, and what
// its frame owns (the socket) with it: nothing is leaked, nothing left registered.
TEST(IoLoop, ACoroutineWaitingWhenItsContextGoesIsDestroyed) {
  bool frame_gone = false;
  tcp_pair p = connected_pair();
  {
    net::io_context ctx;
    struct marks_its_end {
      bool* gone;
      ~marks_its_end() { *gone = true; }
    };
    auto waits = [](io::loop& l, int fd, bool* gone) -> net::awaitable<void> {
      marks_its_end mark{gone};
      io::socket s(l, fd);
      co_await s.async_readable(io::no_deadline, net::use_awaitable);
      ADD_FAILURE() << "resumed";
    };
    net::co_spawn(ctx, waits(io::loop_for(ctx.get_executor()), p.near, &frame_gone), net::detached);
    for (int i = 0; i < 3; ++i) ctx.poll();
    EXPECT_FALSE(frame_gone);
  }
  EXPECT_TRUE(frame_gone);
  // The socket closed with the frame: the far end sees the end of its stream.
  const timeval limit{2, 0};
  ::setsockopt(p.far, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  EXPECT_EQ(::recv(p.far, &byte, 1, 0), 0);
  ::close(p.far);
}

}  // namespace
