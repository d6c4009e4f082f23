// An awaitable wake with an optional deadline, for a coroutine that waits for another part of
// the loop to tell it something changed. A notify with no one waiting is kept for the next wait.
#pragma once

#include <boost/asio/async_result.hpp>

#include "io/wait.hpp"

namespace io {

class event {
 public:
  explicit event(loop& l) : loop_(l), waiter_(l) {}
  ~event() { close(); }
  event(const event&) = delete;
  event& operator=(const event&) = delete;

  void notify() {
    if (waiter_.parked())
      waiter_.finish({});
    else
      pending_ = true;
  }
  // The waiter, and every later wait, end with operation_aborted.
  void close() {
    closed_ = true;
    waiter_.finish(net::error::operation_aborted);
  }

  // Completes with success once notified, timed_out at `until`, or operation_aborted when
  // cancelled or closed. Signature void(error_code).
  template <class Token>
  auto async_wait(time_point until, Token&& token) {
    return net::async_initiate<Token, void(error_code)>(
        [this](auto handler, time_point at) {
          if (closed_) return complete_later(std::move(handler), waiter_executor(), net::error::operation_aborted);
          if (pending_) {
            pending_ = false;
            return complete_later(std::move(handler), waiter_executor(), error_code{});
          }
          waiter_.park(std::move(handler), at);
        },
        token, until);
  }

 private:
  const net::any_io_executor& waiter_executor() const { return loop_.executor(); }

  loop& loop_;
  parked_wait waiter_;
  bool pending_ = false;
  bool closed_ = false;
};

}  // namespace io
