#pragma once
// Small Asio pieces shared by the stand-ins and the load generator. Everything in the harness
// runs on one thread, so nothing here locks.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wire.hpp"

namespace bench {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Every asynchronous step hands back its error code instead of throwing.
constexpr auto tok = net::as_tuple(net::use_awaitable);

// CLOCK_MONOTONIC in nanoseconds: the clock of the stand-in model's chunk stamps.
std::int64_t now_ns();

// Starts a coroutine that nobody awaits; an exception escaping it is a harness bug.
void spawn(net::any_io_executor ex, net::awaitable<void> task);

net::awaitable<void> sleep_for(std::chrono::milliseconds d);

// Lets one coroutine wait until every coroutine it started has ended.
class wait_group {
 public:
  explicit wait_group(net::any_io_executor ex);
  void add() { ++count_; }
  void done();
  net::awaitable<void> wait();

 private:
  std::size_t count_ = 0;
  net::steady_timer timer_;
};

// Held by a coroutine of a wait_group so that every way out of it counts as done.
class group_member {
 public:
  explicit group_member(wait_group& g) : g_(g) {}
  ~group_member() { g_.done(); }
  group_member(const group_member&) = delete;
  group_member& operator=(const group_member&) = delete;

 private:
  wait_group& g_;
};

// Runs on_expiry once if the limit passes while the watchdog still exists. Workloads use it to
// close their sockets, which ends every pending read and so bounds every wait.
class watchdog {
 public:
  watchdog(net::any_io_executor ex, std::chrono::milliseconds limit, std::function<void()> on_expiry);
  ~watchdog();
  watchdog(const watchdog&) = delete;
  watchdog& operator=(const watchdog&) = delete;

 private:
  struct state;
  static net::awaitable<void> guard(std::shared_ptr<state> s);
  std::shared_ptr<state> state_;
};

struct request_in {
  request_head head;
  std::string body;
};

// Reads one whole request for a stand-in server; `pending` carries bytes across requests. Both
// work on a plain socket and on the TLS stream of tls.hpp (instantiated in aio.cpp).
template <class Stream>
net::awaitable<std::optional<request_in>> read_request(Stream& s, std::string& pending);
template <class Stream>
net::awaitable<bool> write_all(Stream& s, std::string_view data);

// Binds and listens; returns the error text on failure.
std::optional<std::string> listen_on(tcp::acceptor& a, const tcp::endpoint& at);
void set_no_delay(tcp::socket& s);

// Accepts until the acceptor is closed, counting connections; each is served by `serve(socket)`
// on a coroutine of its own. Accept errors other than closing back off briefly.
template <class Serve>
net::awaitable<void> accept_each(tcp::acceptor& acceptor, std::uint64_t& connections, Serve serve) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {
      co_await sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ++connections;
    set_no_delay(s);
    spawn(acceptor.get_executor(), serve(std::move(s)));
  }
}

}  // namespace bench
