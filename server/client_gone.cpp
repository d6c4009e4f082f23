// The client-gone watch: once a request's body has been read, the socket is watched for the
// client going away while the reply is produced, and the request's cancellation fires if it does.
#include <sys/socket.h>

#include <cerrno>

#include "server/connection.hpp"

namespace httpd {

net::cancellation_slot request::gone_slot() { return c_.gone_.slot(); }

const bool& request::gone_flag() const { return c_.gone_fired_; }

void connection::start_gone_watch() {
  if (watch_) return;
  watch_ = std::make_shared<gone_watch>();
  watch_->signal = &gone_;
  watch_->fired = &gone_fired_;
  int fd = stream_.socket().native_handle();
  stream_.socket().async_wait(tcp::socket::wait_read, [st = watch_, fd](error_code ec) {
    if (!st->active) return;
    bool gone = static_cast<bool>(ec);
    if (!gone) {
      char b;
      ssize_t r = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      gone = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    // Bytes of a pipelined request are not a departure; stop watching either way.
    st->active = false;
    if (gone) {
      *st->fired = true;
      st->signal->emit(net::cancellation_type::terminal);
    }
  });
}

void connection::stop_gone_watch() {
  if (watch_) watch_->active = false;
  watch_.reset();
}

}  // namespace httpd
