// A time limit on a wait of a socket, kept by a timer its owner already has: when the limit passes
// first, the socket's waits are cancelled and the wait reports beast::error::timeout. The timer's
// handler may already be queued when the wait ends for another reason, or when the owner goes
// away, so each wait has a small state of its own that the handler alone may outlive.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>

namespace http1 {

class wait_deadline {
 public:
  explicit wait_deadline(boost::asio::steady_timer& timer) : timer_(timer) {}
  ~wait_deadline() {
    if (state_) state_->socket = nullptr;
  }
  wait_deadline(const wait_deadline&) = delete;
  wait_deadline& operator=(const wait_deadline&) = delete;

  // Before the wait: its socket and its limit. One wait at a time: a socket waited on both ways
  // at once (read and write) needs a wait_deadline, and a timer, for each.
  void arm(boost::asio::ip::tcp::socket& s, std::chrono::steady_clock::time_point deadline) {
    if (state_) state_->socket = nullptr;  // a wait left armed can no longer be timed out
    state_ = std::make_shared<state>();
    state_->socket = &s;
    timer_.expires_at(deadline);
    timer_.async_wait([st = state_](const boost::system::error_code& ec) {
      if (ec || !st->socket) return;
      st->timed_out = true;
      boost::system::error_code ignored;
      st->socket->cancel(ignored);
    });
  }

  // After the wait: its result, or timeout when the limit ended it.
  boost::system::error_code disarm(boost::system::error_code ec) {
    if (!state_) return ec;
    auto st = std::move(state_);
    st->socket = nullptr;
    timer_.cancel();
    return st->timed_out ? boost::beast::error::timeout : ec;
  }

 private:
  struct state {
    boost::asio::ip::tcp::socket* socket = nullptr;
    bool timed_out = false;
  };
  boost::asio::steady_timer& timer_;
  std::shared_ptr<state> state_;  // while a wait is armed
};

}  // namespace http1
