// A time limit on a wait of a socket: when it passes first, the socket's waits are cancelled and
// the wait reports beast::error::timeout. The timer's handler may already be queued when the wait
// ends for another reason, or when the owner goes away, so it acts only on the wait it was armed
// for and only while the owner lives.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace outbound {

class wait_deadline {
 public:
  explicit wait_deadline(boost::asio::any_io_executor ex)
      : timer_(std::move(ex)), state_(std::make_shared<state>()) {}
  ~wait_deadline() { state_->socket = nullptr; }
  wait_deadline(const wait_deadline&) = delete;
  wait_deadline& operator=(const wait_deadline&) = delete;

  // Before the wait: its socket and its limit.
  void arm(boost::asio::ip::tcp::socket& s, std::chrono::steady_clock::time_point deadline) {
    state_->socket = &s;
    state_->timed_out = false;
    timer_.expires_at(deadline);
    timer_.async_wait([st = state_, id = ++state_->wait_id](const boost::system::error_code& ec) {
      if (ec || st->wait_id != id || !st->socket) return;
      st->timed_out = true;
      boost::system::error_code ignored;
      st->socket->cancel(ignored);
    });
  }

  // After the wait: its result, or timeout when the limit ended it.
  boost::system::error_code disarm(boost::system::error_code ec) {
    ++state_->wait_id;
    state_->socket = nullptr;
    timer_.cancel();
    return state_->timed_out ? boost::beast::error::timeout : ec;
  }

 private:
  struct state {
    boost::asio::ip::tcp::socket* socket = nullptr;
    std::uint64_t wait_id = 0;
    bool timed_out = false;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<state> state_;
};

}  // namespace outbound
