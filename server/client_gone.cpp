// The client-gone watch: once a request's body has been read, the socket is watched for the
// client going away while the reply is produced, and the request's cancellation fires if it does.
// The socket's own readiness tells: its end, a hang-up or an error is a departure; bytes alone
// are a pipelined request, and end the watch.
#include "server/connection.hpp"

namespace httpd {

net::cancellation_slot request::gone_slot() { return c_.gone_.slot(); }

const bool& request::gone_flag() const { return c_.gone_fired_; }

void connection::start_gone_watch() {
  if (watching_) return;
  watching_ = true;
  socket_.on_peer_gone(&connection::client_gone, this);
}

void connection::client_gone(void* self) {
  auto* c = static_cast<connection*>(self);
  c->watching_ = false;
  c->gone_fired_ = true;
  c->gone_.emit(net::cancellation_type::terminal);
}

void connection::stop_gone_watch() {
  if (!watching_) return;
  watching_ = false;
  socket_.stop_peer_gone_watch();
}

}  // namespace httpd
