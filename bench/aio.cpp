/*
 * Gives the harness its coroutine helpers: sleeping, waiting for a group, a time limit, and
 * reading requests and writing replies over plain or TLS streams. I/O errors come back as values
 * through tok, so a failed read becomes false in read_more and an empty optional in read_request.
 * The wait group and the watchdog both rely on cancelling a timer to wake the coroutine suspended
 * on it.
 */
#include "aio.hpp"

#include <time.h>

#include "tls.hpp"

#include <boost/asio/write.hpp>
#include <cstdio>
#include <exception>

namespace bench {

namespace {

constexpr std::size_t max_request_head = 64 * 1024;
constexpr std::size_t max_request_body = 1024 * 1024;

template <class Stream>
net::awaitable<bool> read_more(Stream& s, std::string& into) {
  char block[8192];
  auto [ec, n] = co_await s.async_read_some(net::buffer(block), tok);
  if (ec) co_return false;
  into.append(block, n);
  co_return true;
}

}  // namespace

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void spawn(net::any_io_executor ex, net::awaitable<void> task) {
  net::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    std::fputs("speech-bench: internal error in a coroutine\n", stderr);
    std::terminate();
  });
}

net::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(tok);
}

// The expiry is the clock's maximum, so in practice a wait ends only through cancel().
wait_group::wait_group(net::any_io_executor ex) : timer_(ex, net::steady_timer::time_point::max()) {}

void wait_group::done() {
  // The woken wait() ignores the cancellation error and looks at count_ again, so an add() made in
  // between sends it back to waiting.
  if (--count_ == 0) timer_.cancel();
}

net::awaitable<void> wait_group::wait() {
  while (count_ > 0) co_await timer_.async_wait(tok);
}

// Shared with the guard coroutine, which may resume after the watchdog is gone and must still find
// the timer's result and the flag.
struct watchdog::state {
  explicit state(net::any_io_executor ex) : timer(ex) {}
  net::steady_timer timer;
  bool armed = true;
  std::function<void()> on_expiry;
};

watchdog::watchdog(net::any_io_executor ex, std::chrono::milliseconds limit, std::function<void()> on_expiry)
    : state_(std::make_shared<state>(ex)) {
  state_->on_expiry = std::move(on_expiry);
  state_->timer.expires_after(limit);
  spawn(ex, guard(state_));
}

watchdog::~watchdog() {
  // The guard may already be queued with a successful wait; the flag keeps it from touching
  // what its owner is about to destroy.
  state_->armed = false;
  state_->timer.cancel();
}

net::awaitable<void> watchdog::guard(std::shared_ptr<state> s) {
  auto [ec] = co_await s->timer.async_wait(tok);
  if (ec || !s->armed) co_return;
  s->on_expiry();
}

template <class Stream>
net::awaitable<std::optional<request_in>> read_request(Stream& s, std::string& pending) {
  std::size_t end;
  while ((end = head_end(pending)) == std::string::npos) {
    // Checked before each read: at exactly 65536 bytes one more block of up to 8192 is read, so an
    // unfinished head can reach 73728 before it is refused.
    if (pending.size() > max_request_head || !co_await read_more(s, pending)) co_return std::nullopt;
  }
  auto head = parse_request_head(std::string_view(pending).substr(0, end));
  if (!head) co_return std::nullopt;
  request_in req{*head, {}};
  pending.erase(0, end);
  auto body = request_body(req.head);
  auto sink = [&req](std::string_view d) { req.body.append(d); };
  for (;;) {
    // Fed before any further read, because the body may have arrived along with the head. Bytes
    // left unused once the body is done stay in pending for the next request.
    auto used = body.feed(pending, sink);
    if (!used || req.body.size() > max_request_body) co_return std::nullopt;
    pending.erase(0, *used);
    if (body.done()) co_return req;
    if (!co_await read_more(s, pending)) co_return std::nullopt;
  }
}

template <class Stream>
net::awaitable<bool> write_all(Stream& s, std::string_view data) {
  auto [ec, n] = co_await net::async_write(s, net::buffer(data.data(), data.size()), tok);
  co_return !ec;
}

// The template bodies are visible only here, so a further stream type needs its own lines below or
// its callers will not link.
template net::awaitable<std::optional<request_in>> read_request(tcp::socket&, std::string&);
template net::awaitable<std::optional<request_in>> read_request(tls_stream&, std::string&);
template net::awaitable<bool> write_all(tcp::socket&, std::string_view);
template net::awaitable<bool> write_all(tls_stream&, std::string_view);

std::optional<std::string> listen_on(tcp::acceptor& a, const tcp::endpoint& at) {
  boost::system::error_code ec;
  a.open(at.protocol(), ec);
  // Address reuse has to be set before bind to affect it. Each step runs only if the earlier ones
  // succeeded, so ec keeps the first error.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(4096, ec);
  if (ec) return at.address().to_string() + ":" + std::to_string(at.port()) + ": " + ec.message();
  return std::nullopt;
}

void set_no_delay(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

}  // namespace bench
