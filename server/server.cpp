// The listener: accepting within the descriptor budget, the live connections, and the stop.
#include "server/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <memory>

#include "base/log.hpp"
#include "server/connection.hpp"

namespace httpd {

void server_state::add(connection* c) { c->registered = live.insert(live.end(), c); }

void server_state::remove(connection* c) {
  if (c->counted_kept_idle()) --kept_idle;
  if (c->counted_discarding()) --discarding;
  live.erase(c->registered);
  short_of_descriptors = false;
  room.notify();
}

bool server_state::reclaim_idle() {
  connection* oldest = nullptr;
  // A fresh connection is owed its first request, which may already wait unread in its socket.
  for (connection* c : live)
    if (c->idle() && c->served_before() && (!oldest || c->idle_since() < oldest->idle_since())) oldest = c;
  if (!oldest) return false;
  oldest->end_now();
  return true;
}

void server_state::begin_stop() {
  if (stopping) return;
  stopping = true;
  acceptor.close();
  room.notify();
  for (connection* c : live)
    if (c->idle() && c->served_before()) c->end_now();
  drain_timer.arm(io::clock::now() + lim.drain, [](void* self) {
    for (connection* c : static_cast<server_state*>(self)->live) c->end_now();
  }, this);
}

std::string endpoint_text(const tcp::endpoint& e) {
  std::string address = e.address().to_string();
  if (e.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(e.port());
}

std::unique_ptr<io::listener> open_listener(net::io_context& ctx, const tcp::endpoint& where, error_code& ec) {
  io::listener::options how;
  how.dual_stack = true;
  return io::listener::open(io::loop_for(ctx.get_executor()), where, how, ec);
}

std::unique_ptr<io::listener> adopt_listener(net::io_context& ctx, int fd, error_code& ec) {
  return io::listener::adopt(io::loop_for(ctx.get_executor()), fd, ec);
}

namespace {

bool temporary_accept_error(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
    case ECONNRESET: case EAGAIN: case EINTR: case ETIMEDOUT: case EPROTO:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Owns the connection for as long as it runs.
net::awaitable<void> run_connection(std::unique_ptr<connection> c) { co_await c->run(); }

// Temporary accept failures come in floods when descriptors run out: one line a second at most,
// saying how many it stands for.
class accept_error_log {
 public:
  void note(const error_code& ec, std::chrono::milliseconds retry) {
    ++unlogged_;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::seconds(1)) return;
    std::string count = unlogged_ > 1 ? " (" + std::to_string(unlogged_) + " since the last line)" : "";
    logx::line("http: accept error: " + ec.message() + "; retrying in " + std::to_string(retry.count()) + "ms" + count);
    last_ = now;
    unlogged_ = 0;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
  std::size_t unlogged_ = 0;
};

void connection_ended(std::exception_ptr e) {
  if (e) logx::line("http: connection ended by an internal error");
}

bool out_of_descriptors(const error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}
}  // namespace

server::server(io::listener& acceptor, handler& h, limits lim)
    : s_(std::make_shared<server_state>(acceptor, h, std::move(lim))) {}

server::~server() {
  // Connections still running keep the state alive; the drain timer must not outlive its use.
  s_->drain_timer.disarm();
  // A wait left parked keeps its coroutine, and the connection in it, for as long as it waits:
  // every one ends with the server, so that a context shutting down destroys them all.
  s_->room.close();
  for (connection* c : s_->live) c->end_now();
}

std::size_t server::open_connections() const { return s_->live.size(); }

std::uint64_t server::accept_waits() const { return s_->accept_waits; }

std::size_t server::stop() {
  std::size_t open = s_->live.size();
  s_->begin_stop();
  return open;
}

net::awaitable<error_code> server::run() {
  auto ex = co_await net::this_coro::executor;
  std::shared_ptr<server_state> st = s_;
  const limits& lim = st->lim;
  auto delay = lim.accept_retry_first;
  accept_error_log errors;
  // Nothing notifies it: the pause after an accept error is its deadline.
  io::event pause(st->loop);
  // Each connection that is not idle between requests has, or will soon have, an outbound
  // connection of its own: the budget counts at least one for it before the request opens it.
  // One discarding a refused request's body has none and will open none.
  auto in_use = [&] {
    std::size_t busy = st->live.size() - st->kept_idle - st->discarding;
    std::size_t elsewhere = lim.descriptors_elsewhere ? lim.descriptors_elsewhere() : 0;
    return st->live.size() + std::max(elsewhere, busy);
  };
  bool waiting = false;
  while (!st->stopping) {
    if (in_use() >= lim.max_connections && !st->reclaim_idle()) {
      // Every connection is busy: the next one waits in the backlog until one ends, or until the
      // requests' outbound connections have given descriptors back.
      if (!waiting) ++st->accept_waits;  // one wait, however many times it looks again
      waiting = true;
      co_await st->room.async_wait(io::clock::now() + lim.budget_recheck, net::as_tuple(net::use_awaitable));
      continue;
    }
    waiting = false;
    auto [ec, fd] = co_await st->acceptor.accept();
    if (st->stopping) {
      // Accepted before the stop closed the listener: its client is owed an answer.
      if (!ec) net::co_spawn(ex, run_connection(std::make_unique<connection>(fd, st)), connection_ended);
      break;
    }
    if (ec) {
      if (!temporary_accept_error(ec)) co_return ec;
      if (out_of_descriptors(ec)) {
        st->short_of_descriptors = true;
        st->reclaim_idle();
      }
      errors.note(ec, delay);
      co_await pause.async_wait(io::clock::now() + delay, net::as_tuple(net::use_awaitable));
      delay = std::min(delay * 2, lim.accept_retry_max);
      continue;
    }
    // While descriptors are still short, a lucky accept does not reset the back-off.
    if (!st->short_of_descriptors) delay = lim.accept_retry_first;
    net::co_spawn(ex, run_connection(std::make_unique<connection>(fd, st)), connection_ended);
  }
  while (!st->live.empty()) co_await st->room.async_wait(io::no_deadline, net::as_tuple(net::use_awaitable));
  st->drain_timer.disarm();
  co_return error_code{};
}

net::awaitable<error_code> serve(io::listener& acceptor, handler& h, limits lim) {
  server s(acceptor, h, std::move(lim));
  co_return co_await s.run();
}

}  // namespace httpd
