/*
 * Takes a client connection from nothing to ready for a request. open_connection dials the origin
 * or its proxy, sets the socket's options, asks a tunnelling proxy for a CONNECT tunnel and starts
 * TLS for https, returning at the first step that fails. The steps share the connection object:
 * its deadline bounds their waits, its input buffer receives what read_head takes in, and its
 * stream variant changes from a plain socket to a TLS engine over that same socket. Outside the
 * dial, the connection's methods serve whoever reads, waits on or cancels it, whichever of the two
 * the variant holds.
 */
#include "client/transport.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>

#include "base/asio_errors.hpp"
#include "client/reply_head.hpp"
#include "client/request.hpp"
#include "url/ip.hpp"

namespace outbound {

using asio_errors::make_error;

namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {
constexpr std::size_t head_read = 4096;  // reply heads are small; body bytes are read elsewhere


// The kernel reads the idle time and the interval as seconds. With idle 30 and interval 10, a
// silent peer is given up after about 30 + 9 * 10 = 120 s. Results are ignored because a
// connection that lacks one of these options still works.
void set_keepalive(int fd, const profile& p) {
  int on = 1, idle = static_cast<int>(p.keepalive_idle.count()),
      interval = static_cast<int>(p.keepalive_interval.count()), count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

struct dial {
  std::string host, port;
};

net::awaitable<error_code> connect_tcp(connection& c, const dial& to, const profile& p,
                                       std::optional<clock::time_point> deadline) {
  // One limit covers the lookup and all the addresses together, so a slow first address leaves
  // less time for the next.
  c.expires_at(earliest(deadline, p.connect_timeout));
  std::uint16_t port = 0;
  auto pr = std::from_chars(to.port.data(), to.port.data() + to.port.size(), port);
  // The whole text must be a number that fits 16 bits: "443x" leaves the x unread, "70000" is out
  // of range and an empty port has no digits, so all three end here.
  if (pr.ec != std::errc{} || pr.ptr != to.port.data() + to.port.size()) co_return make_error(net::error::invalid_argument);
  io::resolved found = co_await c.resolve(to.host, port);
  if (found.error) co_return found.error == net::error::timed_out ? error_code(beast::error::timeout) : found.error;
  // Stays the result when the lookup succeeds but brings no endpoints.
  error_code last = net::error::host_not_found;
  for (const auto& peer : found.endpoints) {
    // cancel() ends only a wait in progress, so the flag is tested before each new attempt is
    // begun.
    if (c.cancelled) co_return make_error(net::error::operation_aborted);
    last = co_await c.connect(peer);
    // Only a refusal by this address is worth trying the next; a passed limit holds for all.
    if (!last || last == beast::error::timeout || last == net::error::operation_aborted) break;
  }
  co_return last;
}

// Appended piece by piece: GCC 12 gives a false -Wrestrict for a literal + a temporary string
// once this is inlined into the coroutine (the release build).
std::string connect_request(const weburl::parsed_url& u, const proxy_choice& proxy) {
  // The colon of a port needs an IPv6 literal in brackets: "::1" with port 443 becomes
  // "[::1]:443". The port is written even when it is the scheme's default.
  const bool v6 = u.hostname.find(':') != std::string::npos;
  std::string authority;
  authority.append(v6 ? "[" : "").append(u.hostname).append(v6 ? "]" : "").append(":").append(default_port(u));
  std::string h;
  h.append("CONNECT ").append(authority).append(" HTTP/1.1\r\n");
  http1::append_header_line(h, "Host", authority);
  if (proxy.authorization) http1::append_header_line(h, "Proxy-Authorization", *proxy.authorization);
  h += "\r\n";
  return h;
}

net::awaitable<error_code> open_tunnel(connection& c, const weburl::parsed_url& u, const proxy_choice& proxy,
                                       std::optional<clock::time_point> deadline, std::size_t head_limit) {
  const std::string h = connect_request(u, proxy);
  // Without a deadline from the caller, the limit set for the connect stays in force and bounds
  // this exchange too.
  if (deadline) c.expires_at(*deadline);
  if (auto ec = co_await c.write_all(net::buffer(h))) co_return ec;
  reply_head head;
  std::size_t allowance = head_limit;
  if (auto ec = co_await read_head(c, allowance, head)) co_return ec;
  // Any 2xx opens the tunnel. Another status, such as 407 or 502, reaches the caller only as
  // connection_refused.
  if (head.status < 200 || head.status > 299) co_return make_error(net::error::connection_refused);
  co_return error_code{};
}

net::awaitable<error_code> start_tls(connection& c, ssl::context& tls, const std::string& hostname, const profile& p,
                                     std::optional<clock::time_point> deadline) {
  // The TLS engine reads the socket itself: input already taken off it would be skipped, or
  // read later as if it came through TLS. A TLS server never speaks first, so bytes that came
  // with a proxy's CONNECT reply are not the origin's and must never be read as its reply.
  if (c.in.size() > 0) co_return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
  auto& s = c.start_tls(tls);
  // The handshake takes its limit as an argument, while expires_at sets the one for reads and
  // writes. That second limit outlives this function, so whoever uses the connection next must set
  // its own.
  auto limit = earliest(deadline, p.tls_handshake_timeout);
  c.expires_at(limit);
  if (auto ec = co_await s.handshake(hostname, offered_protocols(), limit))
    co_return ec == net::error::timed_out ? error_code(beast::error::timeout) : ec;
  // The name points into the engine's memory, has no closing zero and is not ours to free. Without
  // an ALPN answer it is null, which becomes an empty view and so HTTP/1.1.
  const unsigned char* chosen = nullptr;
  unsigned chosen_len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &chosen, &chosen_len);
  c.spoken = chosen_protocol(std::string_view(reinterpret_cast<const char*>(chosen), chosen ? chosen_len : 0));
  co_return error_code{};
}

}  // namespace

namespace {
// Changed only by connection's constructor and destructor. Relaxed order is enough, since no other
// memory is published through the count.
std::atomic<std::size_t> open_count{0};
}  // namespace

std::size_t connections_open() { return open_count.load(std::memory_order_relaxed); }

// idle_timer is declared before executor_, so it uses `ex` before the move empties it. Reordering
// those members would break this.
connection::connection(net::any_io_executor ex) : idle_timer(io::loop_for(ex)), executor_(std::move(ex)) {
  open_count.fetch_add(1, std::memory_order_relaxed);
}

connection::~connection() { open_count.fetch_sub(1, std::memory_order_relaxed); }

io::socket* connection::socket() {
  if (auto* t = tls()) return &t->next_layer();
  return plain();
}

int connection::native_handle() {
  io::socket* s = socket();
  return s ? s->native_handle() : -1;
}

net::awaitable<io::resolved> connection::resolve(std::string host, std::uint16_t port) {
  if (cancelled) co_return io::resolved{make_error(net::error::operation_aborted), {}};
  net::cancellation_signal stop;
  // lookup_ points at a signal in this coroutine's frame. The guard clears it on every way out, a
  // destroyed frame included, so cancel() cannot emit on a signal that is gone. It is declared
  // after `stop` and therefore runs first.
  struct unhook {
    net::cancellation_signal*& lookup;
    ~unhook() { lookup = nullptr; }
  } hooked{lookup_ = &stop};
  co_return co_await io::resolve(io::loop_for(executor_), std::move(host), port, until(), stop.slot());
}

net::awaitable<error_code> connection::connect(const tcp::endpoint& peer) {
  // Each attempt gets a new socket, which replaces that of a failed earlier one.
  auto& s = *stream.emplace<plain_socket>(std::make_unique<io::socket>(io::loop_for(executor_), peer));
  auto [ec] = co_await s.async_connected(until(), net::as_tuple(net::use_awaitable));
  co_return timed_out_as_timeout(ec);
}

void connection::adopt(int fd) {
  // The unit reads by readiness and never waits in the kernel: a blocking descriptor would hold
  // the whole loop in a read after one that filled its buffer.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  stream.emplace<plain_socket>(std::make_unique<io::socket>(io::loop_for(executor_), fd));
}

tls_socket& connection::start_tls(ssl::context& ctx) {
  // The socket is moved out first because emplace destroys the variant's old content before it
  // builds the engine. std::get throws if TLS has already been started.
  plain_socket s = std::move(std::get<plain_socket>(stream));
  return stream.emplace<tls_socket>(io::loop_for(executor_), std::move(s), ctx.native_handle());
}

void connection::shut_down() {
  // This goes straight to the kernel: no close_notify is sent, even under TLS.
  if (const int fd = native_handle(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  const bool was_cancelled = cancelled;  // this is the session's own end, not the browser's
  cancel();
  cancelled = was_cancelled;
}

net::awaitable<std::pair<error_code, std::size_t>> connection::read_some(net::mutable_buffer b, bool untimed) {
  const std::span<std::byte> into(static_cast<std::byte*>(b.data()), b.size());
  // The limit is read once, so an expires_at made during this read counts from the next one.
  const io::time_point by = untimed ? io::no_deadline : until();
  std::pair<error_code, std::size_t> got;
  if (io::socket* s = plain())
    got = co_await s->read_some(into, by);
  else
    got = co_await std::get<tls_socket>(stream).read_some(into, by);
  co_return std::pair{timed_out_as_timeout(got.first), got.second};
}

void connection::cancel() {
  // Set before anything is woken, so that code which resumes finds it. Nothing here clears it
  // again, and a later resolve() fails at once.
  cancelled = true;
  if (lookup_) lookup_->emit(net::cancellation_type::terminal);
  if (io::socket* s = socket()) s->cancel();
}

bool connection::tls_holds_input() {
  auto* t = tls();
  return t && t->holds_input();
}

bool connection::socket_may_hold_input() {
  // The socket knows from its events; the last read may also have filled its buffer, and only
  // the kernel can say whether more came behind it.
  if (io::socket* s = socket(); s && !s->may_read()) return false;
  const int fd = native_handle();
  if (fd < 0) return false;
  char b;
  // MSG_PEEK leaves the byte for the real reader; taking it would tear a hole in the stream. A
  // byte, the peer's end (0) and an error other than would-block all count as something to read.
  ssize_t r = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

std::pair<error_code, std::size_t> connection::receive_now(net::mutable_buffer b) {
  // Null under TLS too, where bytes taken here would be ciphertext missing from the engine's
  // input.
  io::socket* s = plain();
  if (!s) return {make_error(net::error::bad_descriptor), 0};
  error_code ec;
  std::size_t n = s->receive_now(std::span<std::byte>(static_cast<std::byte*>(b.data()), b.size()), ec);
  // As a direct read reports it: the end of the stream is a read of nothing.
  if (ec == net::error::eof) return {error_code{}, 0};
  return {ec, n};
}

net::awaitable<error_code> connection::wait_readable() {
  io::socket* s = socket();
  if (!s) co_return make_error(net::error::bad_descriptor);
  // Input already inside the engine raises no socket event, so the wait could last although a read
  // would return at once. Bytes in `in` are not looked at: the caller checks those first.
  if (tls_holds_input()) co_return error_code{};
  // The limit set with expires_at does not apply; cancel() can end the wait.
  auto [ec] = co_await s->async_readable(io::no_deadline, net::as_tuple(net::use_awaitable));
  co_return ec;
}

std::unique_ptr<ssl::context> make_tls_context() {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ignored;
  // A failure is not reported here: without roots no certificate chain can be verified, so it
  // shows as failed handshakes.
  tls->set_default_verify_paths(ignored);
  tls->set_verify_mode(ssl::verify_peer, ignored);
  return tls;
}

std::string default_port(const weburl::parsed_url& u) {
  return u.port.empty() ? default_port(u.scheme) : u.port;
}

std::string_view offered_protocols() {
  // Each name follows its length byte: 1 + 2 and 1 + 8 make 12 bytes, and sizeof counts a closing
  // zero besides. An escape ends at the first character that is no hex digit, here the h; a name
  // starting with a to f would run into its length byte.
  static constexpr char wire[] = "\x02h2\x08http/1.1";
  return {wire, sizeof wire - 1};
}

protocol chosen_protocol(std::string_view alpn) { return alpn == "h2" ? protocol::h2 : protocol::http1; }

// With a limit of 10 s, a deadline 4 s away is returned itself; one 30 s away, or none, gives now
// + 10 s.
clock::time_point earliest(std::optional<clock::time_point> deadline, std::chrono::milliseconds limit) {
  auto t = clock::now() + limit;
  return deadline && *deadline < t ? *deadline : t;
}

net::awaitable<error_code> read_head(connection& c, std::size_t& allowance, reply_head& out) {
  std::size_t scan = 0;
  for (;;) {
    // Only the allowed part is searched. With an allowance of 100 and 150 bytes buffered, a head
    // ending at byte 120 is not found and the size test below gives header_limit.
    std::string_view seen = c.in.view().substr(0, allowance);
    if (std::size_t len = http1::find_head_end(seen, scan)) {
      // Parsed before consume, because `seen` points into the buffer. A malformed head is consumed
      // and charged as well, and heads read with the same allowance share it.
      bool ok = parse_reply_head(seen.substr(0, len), out);
      c.in.consume(len);
      allowance -= len;
      co_return ok ? error_code{} : boost::beast::http::error::bad_status;
    }
    if (c.in.size() >= allowance) co_return boost::beast::http::error::header_limit;
    auto [ec, n] = co_await c.read_some(c.in.prepare(head_read));
    if (ec) co_return ec;
    c.in.commit(n);
  }
}

net::awaitable<error_code> open_connection(connection& c, const weburl::parsed_url& u,
                                           const std::optional<proxy_choice>& proxy, ssl::context& tls,
                                           const profile& p, std::optional<clock::time_point> deadline) {
  dial to = proxy ? dial{proxy->hostname, proxy->port} : dial{u.hostname, default_port(u)};
  if (auto ec = co_await connect_tcp(c, to, p, deadline)) co_return ec;
  // Called once TCP is connected, so also for connections whose tunnel or handshake then fails.
  if (p.connection_opened) p.connection_opened();
  set_keepalive(c.native_handle(), p);
  if (proxy && proxy->tunnel)
    if (auto ec = co_await open_tunnel(c, u, *proxy, deadline, p.max_reply_head)) co_return ec;
  // Through a tunnel, TLS still runs with the origin: the name checked is the URL's, not the
  // proxy's.
  if (u.scheme == "https")
    if (auto ec = co_await start_tls(c, tls, u.hostname, p, deadline)) co_return ec;
  co_return error_code{};
}

}  // namespace outbound
