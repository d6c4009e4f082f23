// One server connection and the listener state it shares, as the server's role files see them:
// the listener (server.cpp), the connection loop (connection.cpp), the request body
// (request_body.cpp), the client-gone watch (client_gone.cpp), the reply writer
// (reply_writer.cpp) and the replies the layer makes itself (refusals.cpp). Not for callers.
#pragma once

#include <sys/socket.h>

#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/body_reader.hpp"
#include "http/byte_buffer.hpp"
#include "http/framing.hpp"
#include "io/event.hpp"
#include "io/listener.hpp"
#include "io/socket.hpp"
#include "io/timer.hpp"
#include "server/server.hpp"

namespace httpd {

class connection;

// What the listener and its connections share: the live connections, for stopping and for
// reclaiming descriptors.
struct server_state {
  server_state(io::listener& a, handler& h, limits l)
      : acceptor(a), loop(a.owner()), handler_(h), lim(std::move(l)), room(loop), drain_timer(loop) {}

  void add(connection* c);
  void remove(connection* c);
  // Closes the connection idle the longest; false when none is idle.
  bool reclaim_idle();
  void begin_stop();

  io::listener& acceptor;
  io::loop& loop;
  handler& handler_;
  const limits lim;
  std::list<connection*> live;
  std::uint64_t idle_clock = 0;
  std::size_t kept_idle = 0;  // connections idle between requests (the rest are busy or fresh)
  std::size_t discarding = 0;  // connections discarding a body before a refusal: no request runs
  bool stopping = false;
  std::uint64_t accept_waits = 0;     // times accepting waited for the descriptor budget
  bool short_of_descriptors = false;  // accepting failed for want of descriptors; none freed since
  io::event room;                     // notified whenever a connection ends
  io::timer drain_timer;              // ends the requests still running after a stop
};

// Cached "Date" value: formatting it once a second is plenty.
const std::string& current_http_date();

class connection {
 public:
  connection(int fd, std::shared_ptr<server_state> server)
      : socket_(server->loop, fd),
        handler_(server->handler_),
        lim_(server->lim),
        server_(std::move(server)) {
    server_->add(this);
  }
  ~connection() { server_->remove(this); }

  net::awaitable<void> run();

  // Waiting for a request with nothing of it received yet.
  bool idle() const { return idle_; }
  // A request has been answered on it: idle now means kept alive between requests.
  bool served_before() const { return served_before_; }
  bool counted_kept_idle() const { return counted_kept_idle_; }
  bool counted_discarding() const { return discarding_; }
  std::uint64_t idle_since() const { return idle_since_; }
  // Ends whatever the connection is doing: its socket stops working and the request's
  // cancellation fires, as when a client goes away.
  void end_now() {
    idle_ = false;
    gone_fired_ = true;
    gone_.emit(net::cancellation_type::terminal);
    socket_.stop_peer_gone_watch();
    socket_.cancel();
    if (socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_RDWR);
  }
  std::list<connection*>::iterator registered;

  // Request side.
  request_head head_;
  net::awaitable<std::pair<error_code, std::size_t>> read_body(char* out, std::size_t cap);
  net::cancellation_signal gone_;
  bool gone_fired_ = false;

  // Reply side.
  fields reply_headers_;
  net::awaitable<error_code> send(int status, std::string_view body);
  net::awaitable<error_code> send_interim(int status, const fields& h);
  net::awaitable<error_code> send_head(int status, bool with_body);
  net::awaitable<error_code> write(const char* data, std::size_t n);
  net::awaitable<error_code> finish(const fields& trailers);
  void abort() {
    // A head held back for the first body bytes still goes out, as far as the socket takes it
    // now, so the client sees a reply cut short rather than none.
    if (!held_head_.empty() && !aborted_) {
      error_code ignored;
      const net::const_buffer head = net::buffer(held_head_);
      socket_.send_now({&head, 1}, ignored);
    }
    held_head_.clear();
    aborted_ = true;
    must_close_ = true;
  }
  bool head_sent_ = false;

 private:
  enum class head_result { ok, closed, too_large, bad_line };
  static constexpr std::size_t read_chunk = 4096;

  // One read into `b`, waiting for bytes until `until` (timed_out); eof at the peer's end.
  net::awaitable<std::pair<error_code, std::size_t>> receive(net::mutable_buffer b, io::time_point until) {
    return socket_.read_some({static_cast<std::byte*>(b.data()), b.size()}, until);
  }
  // The connection loop.
  net::awaitable<head_result> read_head(io::time_point deadline, std::size_t& len);
  net::awaitable<bool> wait_next_request();
  void skip_blank_prefix();
  void start_request();
  // The request body.
  struct body_source;
  void start_body();
  // One read of the body, within the body's time limits.
  net::awaitable<std::pair<error_code, std::size_t>> receive_body(net::mutable_buffer b);
  void set_discarding(bool on);
  net::awaitable<void> settle_body_before_head();
  // The client-gone watch.
  void start_gone_watch();
  void stop_gone_watch();
  static void client_gone(void* self);
  // The reply writer.
  void decide_connection(bool delimited);
  std::string head_text(int status, http1::framing f, std::optional<std::uint64_t> auto_length);
  net::awaitable<error_code> write_all(std::string_view a, std::string_view b = {});
  // Writes all of `bufs` at once, or as the client makes room, within the send limit.
  net::awaitable<error_code> send_all(std::span<const net::const_buffer> bufs);
  // The layer's own replies.
  net::awaitable<void> serve_options();
  net::awaitable<void> write_refusal(int status);
  net::awaitable<void> linger_close();

  io::socket socket_;
  handler& handler_;
  const limits& lim_;
  http1::byte_buffer buf_;
  std::size_t blank_skip_left_ = 0;  // CR/LF bytes tolerated after a POST body

  http1::body_reader body_;
  bool body_failed_ = false;
  bool continue_sent_ = false;
  std::chrono::milliseconds body_idle_{};  // the longest wait for the body's next bytes
  std::optional<std::chrono::steady_clock::time_point> body_until_;  // and when it must have ended
  bool discarding_ = false;
  bool watching_ = false;  // the client-gone watch runs

  http1::framing framing_ = http1::framing::none;
  std::uint64_t declared_ = 0, written_ = 0;
  std::string held_head_;  // written with the first body bytes
  bool finished_ = false, aborted_ = false, must_close_ = false, keep_ = false;

  std::shared_ptr<server_state> server_;
  bool idle_ = false;
  bool served_before_ = false;
  std::uint64_t idle_since_ = 0;
  bool counted_kept_idle_ = false;
  void set_idle(bool idle) {
    if (idle && !idle_) idle_since_ = ++server_->idle_clock;
    if (bool kept = idle && served_before_; kept != counted_kept_idle_) {
      counted_kept_idle_ = kept;
      kept ? ++server_->kept_idle : --server_->kept_idle;
    }
    idle_ = idle;
  }
};

}  // namespace httpd
