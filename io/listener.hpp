// A listening socket of the I/O unit: registered once with the loop, edge-triggered, and read by
// accept4 until the kernel has no connection left (EAGAIN); only then does the next accept wait
// for an event. TCP (IPv4 or IPv6) or a socket file; opened here, or handed over ready by a
// service manager.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "io/loop.hpp"
#include "io/wait.hpp"

namespace io {

class listener final : private event_sink {
 public:
  struct options {
    bool reuse_address = true;  // TCP: a port left in TIME_WAIT by an earlier process is taken
    bool dual_stack = false;    // an IPv6 address takes IPv4 connections too
    // A socket file gets this mode between bind and listen, before anyone may connect; 0 leaves
    // what the umask gave.
    unsigned file_mode = 0;
  };

  // Binds and listens at `address`; nullptr with the reason in `ec`.
  static std::unique_ptr<listener> open(loop& l, const sockaddr* address, socklen_t length, const options& how,
                                        error_code& ec);
  static std::unique_ptr<listener> open(loop& l, const net::ip::tcp::endpoint& where, const options& how,
                                        error_code& ec) {
    return open(l, where.data(), static_cast<socklen_t>(where.size()), how, ec);
  }
  // Takes over `fd`, a socket already bound and listening; it becomes non-blocking. On failure
  // the descriptor is left to the caller.
  static std::unique_ptr<listener> adopt(loop& l, int fd, error_code& ec);

  ~listener();
  listener(const listener&) = delete;
  listener& operator=(const listener&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int native_handle() const { return fd_; }
  loop& owner() const { return loop_; }
  // The TCP address it listens on; an empty endpoint for a socket file.
  net::ip::tcp::endpoint local_endpoint(error_code& ec) const;
  net::ip::tcp::endpoint local_endpoint() const;

  // The next connection the kernel holds, without waiting: its descriptor (non-blocking,
  // close-on-exec), or -1 with would_block when none is known to wait, or accept4's error (a
  // temporary one, such as EMFILE, leaves the connection in the backlog for the next try).
  int accept_now(error_code& ec);

  // Completes when accept_now would not answer would_block, at `until` with timed_out, or with
  // operation_aborted when cancelled or closed. One waiter at a time. Signature void(error_code).
  template <class Token>
  auto async_acceptable(time_point until, Token&& token) {
    return net::async_initiate<Token, void(error_code)>(
        [this](auto handler, time_point at) {
          if (!is_open()) return complete_later(std::move(handler), loop_.executor(), net::error::operation_aborted);
          if (pending_) return complete_later(std::move(handler), loop_.executor(), error_code{});
          waiter_.park(std::move(handler), at);
        },
        token, until);
  }

  // accept_now, waiting for connections as needed: the descriptor, or the error that ended it.
  net::awaitable<std::pair<error_code, int>> accept(time_point until = no_deadline);

  // Leaves the loop and closes the descriptor; a waiting accept ends with operation_aborted.
  void close();

 private:
  listener(loop& l, int fd, error_code& ec);
  void on_events(std::uint32_t events) override;
  void on_turn() override {}

  loop& loop_;
  int fd_;
  std::uint64_t key_ = 0;
  // The kernel may hold a connection: set by every event, cleared only by an EAGAIN.
  bool pending_ = true;
  parked_wait waiter_;
};

}  // namespace io
