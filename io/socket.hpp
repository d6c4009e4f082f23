// A stream socket of the I/O unit, registered once with the loop, edge-triggered, for input and
// the peer's end of stream (EPOLLRDHUP). What the events said is kept as readiness, and reads
// go by it: a read that comes up short means the kernel holds nothing more, so the next read
// waits for an event instead of asking the kernel. An end of stream or an error that came with
// the last bytes is kept too, so it reaches the reader after those bytes, without another event.
// An end or error, once read, is the answer to every later read, with no system call.
//
// Sends go straight to the socket; only while it is full is EPOLLOUT registered too, and one
// change takes it off once the write is whole.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "io/loop.hpp"
#include "io/wait.hpp"

namespace io {

class socket final : private event_sink {
 public:
  // Takes `fd`, a connected stream socket, and registers it; a failed registration is the
  // error of every read.
  socket(loop& l, int fd);
  // Starts a non-blocking connect to `peer`; async_connected tells when it ends. A refusal,
  // at once or later, is the error of every read and send.
  socket(loop& l, const net::ip::tcp::endpoint& peer);
  ~socket();
  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;
  socket(socket&& other) noexcept = delete;

  int native_handle() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Reads what the kernel holds, without waiting: would_block when nothing is known to be
  // there or when the socket has had its turn (see async_readable), eof once the peer ended,
  // or the socket's error.
  std::size_t receive_now(std::span<std::byte> buffer, error_code& ec);

  // Completes when a read would not answer would_block (bytes, an end or an error known), at
  // `until` with timed_out, or with operation_aborted when cancelled or closed. One reader at
  // a time. Signature void(error_code).
  //
  // After `reads_per_turn` reads in a row that filled their buffer, the wait completes only in
  // the loop's next pass, after the sockets that pass found ready: one busy stream cannot keep
  // the others waiting.
  template <class Token>
  auto async_readable(time_point until, Token&& token) {
    return net::async_initiate<Token, void(error_code)>(
        [this](auto handler, time_point at) {
          if (!is_open() && !error_) return complete_later(std::move(handler), loop_.executor(), net::error::operation_aborted);
          if (may_read() && !had_turn()) return complete_later(std::move(handler), loop_.executor(), error_code{});
          reader_.park(std::move(handler), at);
          if (had_turn()) want_turn();
        },
        token, until);
  }

  // Sends what the socket takes now, never waiting: the count sent, would_block when it is
  // full or still connecting, or the socket's error (which every later send and read gives).
  std::size_t send_now(std::span<const net::const_buffer> buffers, error_code& ec);

  // Completes when a send would not answer would_block, at `until` with timed_out, or with
  // operation_aborted when cancelled or closed. While it waits the socket is also registered
  // for EPOLLOUT; write_all takes that off again. One writer at a time. Signature void(error_code).
  template <class Token>
  auto async_writable(time_point until, Token&& token) {
    return net::async_initiate<Token, void(error_code)>(
        [this](auto handler, time_point at) {
          if (!is_open() && !error_) return complete_later(std::move(handler), loop_.executor(), net::error::operation_aborted);
          if (!may_write() && !connecting_) watch_room(true);
          if (may_write()) return complete_later(std::move(handler), loop_.executor(), error_code{});
          writer_.park(std::move(handler), at);
        },
        token, until);
  }

  // Reads what the socket holds into `buffer`, waiting for bytes until `until`: the count, eof
  // at the peer's end, timed_out, operation_aborted when cancelled or closed, or the socket's
  // error.
  net::awaitable<std::pair<error_code, std::size_t>> read_some(std::span<std::byte> buffer, time_point until);

  // Sends all of `buffers`: straight to the socket while it takes them, waiting for room when
  // it is full. Each wait for room ends by `progress_limit` (timed_out; clock::duration::max()
  // for none): a limit on the time without progress, not on the whole write. Once the write is
  // whole, or has failed or timed out, the socket is no longer registered for EPOLLOUT; a write
  // ended by a cancellation or a close leaves that to the next write or the close.
  net::awaitable<error_code> write_all(std::span<const net::const_buffer> buffers, clock::duration progress_limit);

  // Completes once the connect started by the constructor has ended: success, its error (which
  // every later send and read gives), timed_out at `until` (the connect goes on), or
  // operation_aborted when cancelled or closed. Shares the one writer's place. Signature
  // void(error_code).
  template <class Token>
  auto async_connected(time_point until, Token&& token) {
    return net::async_initiate<Token, void(error_code)>(
        [this](auto handler, time_point at) {
          if (!is_open() && !error_) return complete_later(std::move(handler), loop_.executor(), net::error::operation_aborted);
          if (!connecting_) return complete_later(std::move(handler), loop_.executor(), error_);
          writer_.park(std::move(handler), at);
        },
        token, until);
  }

  // Whether a read would ask the kernel or answer an ending: the kernel may hold bytes, or
  // the end or an error is known.
  bool may_read() const { return in_ || peer_gone_ || failed_ || ended_ || error_; }
  // Whether a send would ask the kernel or answer the socket's error.
  bool may_write() const { return error_ || (!connecting_ && !full_); }
  // System calls made by reads, for the tests of the read-until-short rule.
  std::uint64_t reads_made() const { return reads_made_; }

  // How many reads in a row may fill their buffer before the reader yields its turn.
  static constexpr unsigned reads_per_turn = 4;

  // The peer-gone watch, for a connection that reads nothing while it works on its peer's
  // request: fn(context) is called once, from the loop, when the peer's end of stream, a
  // hang-up or an error arrives, or in the loop's next pass when one is known already. Bytes
  // arriving, with or without an end of stream after them, end the watch without a call: the
  // peer is still there, sending its next request. One watch at a time; a new one replaces it;
  // a close ends it.
  using gone_callback = void (*)(void* context);
  void on_peer_gone(gone_callback fn, void* context);
  void stop_peer_gone_watch() { gone_fn_ = nullptr; }

  // The parked reader and writer end with operation_aborted; the socket stays open.
  void cancel() {
    reader_.finish(net::error::operation_aborted);
    writer_.finish(net::error::operation_aborted);
  }
  // Leaves the loop and closes the descriptor; the parked reader and writer end with
  // operation_aborted.
  void close();
  // Leaves the loop as close() does but hands the descriptor over instead of closing it: -1
  // when closed already.
  int release();

 private:
  struct started {
    int fd;
    int error;        // the connect's, when it failed at once
    bool connecting;  // the connect goes on
  };
  static started start_connect(const net::ip::tcp::endpoint& peer);
  socket(loop& l, started s);
  void on_events(std::uint32_t events) override;
  void on_turn() override;
  // Forgets the loop's slot and ends the waits; the descriptor, or -1 when closed already.
  int leave();
  void finish_connect();
  void watch_room(bool on);
  void fail(int e);
  bool unusable(error_code& ec) const;
  bool bytes_waiting() const;
  bool had_turn() const { return full_reads_ >= reads_per_turn; }
  void want_turn();
  bool gone_known() const { return peer_gone_ || failed_ || ended_ || error_; }
  void fire_gone();

  loop& loop_;
  int fd_;
  std::uint64_t key_ = 0;
  bool in_ = false;         // the kernel may hold bytes
  bool peer_gone_ = false;  // the peer's end of stream or a hang-up arrived
  bool failed_ = false;     // an error arrived; a read reports it after the bytes before it
  bool ended_ = false;      // a read returned the end of stream
  bool connecting_ = false;     // the connect goes on; EPOLLOUT is registered meanwhile
  bool full_ = false;           // a send came up short; the next waits for EPOLLOUT
  bool watching_room_ = false;  // EPOLLOUT is registered
  bool turn_wanted_ = false;    // the loop will give the reader its turn
  unsigned full_reads_ = 0;     // reads in a row that filled their buffer
  error_code error_;        // a read or send failed, or the connect: every later one fails so
  std::uint64_t reads_made_ = 0;
  parked_wait reader_;
  parked_wait writer_;
  gone_callback gone_fn_ = nullptr;  // the peer-gone watch, while it lasts
  void* gone_context_ = nullptr;
};

}  // namespace io
