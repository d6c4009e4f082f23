// A stream socket of the I/O unit, registered once with the loop, edge-triggered, for input and
// the peer's end of stream (EPOLLRDHUP). What the events said is kept as readiness, and reads
// go by it: a read that comes up short means the kernel holds nothing more, so the next read
// waits for an event instead of asking the kernel. An end of stream or an error that came with
// the last bytes is kept too, so it reaches the reader after those bytes, without another event.
// An end or error, once read, is the answer to every later read, with no system call.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "io/loop.hpp"
#include "io/wait.hpp"

namespace io {

class socket final : private event_sink {
 public:
  // Takes `fd`, a connected stream socket, and registers it; a failed registration is the
  // error of every read.
  socket(loop& l, int fd);
  // Starts a non-blocking connect to `peer`. A refusal, at once or later, is the error of the
  // reads.
  socket(loop& l, const net::ip::tcp::endpoint& peer);
  ~socket();
  socket(const socket&) = delete;
  socket& operator=(const socket&) = delete;
  socket(socket&& other) noexcept = delete;

  int native_handle() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Reads what the kernel holds, without waiting: would_block when nothing is known to be
  // there, eof once the peer ended, or the socket's error.
  std::size_t receive_now(std::span<std::byte> buffer, error_code& ec);

  // Completes when a read would not answer would_block (bytes, an end or an error known), at
  // `until` with timed_out, or with operation_aborted when cancelled or closed. One reader at
  // a time. Signature void(error_code).
  template <class Token>
  auto async_readable(time_point until, Token&& token) {
    return net::async_initiate<Token, void(error_code)>(
        [this](auto handler, time_point at) {
          if (!is_open() && !error_) return complete_later(std::move(handler), loop_.executor(), net::error::operation_aborted);
          if (may_read()) return complete_later(std::move(handler), loop_.executor(), error_code{});
          reader_.park(std::move(handler), at);
        },
        token, until);
  }

  // Whether a read would ask the kernel or answer an ending: the kernel may hold bytes, or
  // the end or an error is known.
  bool may_read() const { return in_ || peer_gone_ || failed_ || ended_ || error_; }
  // System calls made by reads, for the tests of the read-until-short rule.
  std::uint64_t reads_made() const { return reads_made_; }

  // The parked reader ends with operation_aborted; the socket stays open.
  void cancel() { reader_.finish(net::error::operation_aborted); }
  // Leaves the loop and closes the descriptor; the parked reader ends with operation_aborted.
  void close();

 private:
  struct started {
    int fd;
    int error;  // the connect's, when it failed at once
  };
  static started start_connect(const net::ip::tcp::endpoint& peer);
  socket(loop& l, started s);
  void on_events(std::uint32_t events) override;

  loop& loop_;
  int fd_;
  std::uint64_t key_ = 0;
  bool in_ = false;         // the kernel may hold bytes
  bool peer_gone_ = false;  // the peer's end of stream or a hang-up arrived
  bool failed_ = false;     // an error arrived; a read reports it after the bytes before it
  bool ended_ = false;      // a read returned the end of stream
  error_code error_;        // a read failed: every later read fails so
  std::uint64_t reads_made_ = 0;
  parked_wait reader_;
};

}  // namespace io
