#include "client/transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>

#include "base/asio_errors.hpp"
#include "client/reply_head.hpp"
#include "client/request.hpp"
#include "http/readable_wait.hpp"
#include "url/ip.hpp"

namespace outbound {

using asio_errors::nothrow;
using asio_errors::make_error;

namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {
constexpr std::size_t head_read = 4096;  // reply heads are small; body bytes are read elsewhere


void set_keepalive(tcp::socket& s, const profile& p) {
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(net::socket_base::keep_alive(true), ignored);
  int idle = static_cast<int>(p.keepalive_idle.count()), interval = static_cast<int>(p.keepalive_interval.count()),
      count = 9;
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

struct dial {
  std::string host, port;
};

// Registers a connected socket anew with the event loop, for reads only. Waiting for the connect
// left write readiness in its edge-triggered event set, which would wake the loop once more for
// nothing after every write the peer acknowledges, for the life of the connection. A write that
// finds the socket full adds it back.
error_code watch_reads_only(tcp::socket& s, tcp protocol) {
  error_code ec;
  auto fd = s.release(ec);
  if (ec) return ec;
  s.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  // A TLS engine reads the descriptor itself: it must stay non-blocking.
  s.non_blocking(true, ec);
  return ec;
}

net::awaitable<error_code> connect_tcp(connection& c, const dial& to, const profile& p,
                                       std::optional<clock::time_point> deadline) {
  auto& tcp_stream = c.tcp();
  c.expires_at(earliest(deadline, p.connect_timeout));
  error_code ec;
  auto addr = net::ip::make_address(to.host, ec);
  std::uint16_t port = 0;
  auto pr = std::from_chars(to.port.data(), to.port.data() + to.port.size(), port);
  if (pr.ec != std::errc{} || pr.ptr != to.port.data() + to.port.size()) co_return make_error(net::error::invalid_argument);
  if (!ec) {
    auto [cec] = co_await tcp_stream.async_connect(tcp::endpoint(addr, port), nothrow);
    co_return cec ? cec : watch_reads_only(tcp_stream.socket(), addr.is_v4() ? tcp::v4() : tcp::v6());
  }
  tcp::resolver resolver(c.tcp().get_executor());
  auto [rec, results] = co_await resolver.async_resolve(to.host, to.port, nothrow);
  if (rec) co_return rec;
  if (c.cancelled) co_return make_error(net::error::operation_aborted);
  auto [cec, ep] = co_await tcp_stream.async_connect(results, nothrow);
  co_return cec ? cec : watch_reads_only(tcp_stream.socket(), ep.protocol());
}

net::awaitable<error_code> open_tunnel(connection& c, const weburl::parsed_url& u, const proxy_choice& proxy,
                                       std::optional<clock::time_point> deadline, std::size_t head_limit) {
  std::string authority = u.hostname.find(':') != std::string::npos ? "[" + u.hostname + "]" : u.hostname;
  authority += ":" + default_port(u);
  std::string h = "CONNECT " + authority + " HTTP/1.1\r\n";
  http1::append_header_line(h, "Host", authority);
  if (proxy.authorization) http1::append_header_line(h, "Proxy-Authorization", *proxy.authorization);
  h += "\r\n";
  if (deadline) c.expires_at(*deadline);
  if (auto ec = co_await c.write_all(net::buffer(h))) co_return ec;
  reply_head head;
  std::size_t allowance = head_limit;
  if (auto ec = co_await read_head(c, allowance, head, true)) co_return ec;
  if (head.status < 200 || head.status > 299) co_return make_error(net::error::connection_refused);
  co_return error_code{};
}

net::awaitable<error_code> start_tls(connection& c, ssl::context& tls, const std::string& hostname, const profile& p,
                                     std::optional<clock::time_point> deadline) {
  // The TLS engine reads the socket itself: input already taken off it would be skipped, or
  // read later as if it came through TLS. A TLS server never speaks first, so bytes that came
  // with a proxy's CONNECT reply are not the origin's and must never be read as its reply.
  if (c.in.size() > 0) co_return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
  auto tcp_stream = std::move(std::get<beast::tcp_stream>(c.stream));
  auto& s = c.stream.emplace<tls_socket>(std::move(tcp_stream), tls);
  auto limit = earliest(deadline, p.tls_handshake_timeout);
  c.expires_at(limit);
  if (auto ec = co_await s.handshake(hostname, offered_protocols(), limit)) co_return ec;
  const unsigned char* chosen = nullptr;
  unsigned chosen_len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &chosen, &chosen_len);
  c.spoken = chosen_protocol(std::string_view(reinterpret_cast<const char*>(chosen), chosen ? chosen_len : 0));
  co_return error_code{};
}

}  // namespace

namespace {
std::atomic<std::size_t> open_count{0};
}  // namespace

std::size_t connections_open() { return open_count.load(std::memory_order_relaxed); }

connection::connection(net::any_io_executor ex)
    : stream(std::in_place_type<beast::tcp_stream>, ex), idle_timer(std::move(ex)) {
  open_count.fetch_add(1, std::memory_order_relaxed);
}

connection::~connection() { open_count.fetch_sub(1, std::memory_order_relaxed); }

beast::tcp_stream& connection::tcp() {
  if (auto* t = std::get_if<beast::tcp_stream>(&stream)) return *t;
  return std::get<tls_socket>(stream).next_layer();
}

void connection::expires_at(clock::time_point t) {
  deadline_ = t;
  tcp().expires_at(t);
}

void connection::expires_never() {
  deadline_.reset();
  tcp().expires_never();
}

net::awaitable<std::pair<error_code, std::size_t>> connection::read_some(net::mutable_buffer b, bool untimed) {
  if (auto* t = std::get_if<beast::tcp_stream>(&stream)) {
    if (unsynced_) {
      auto r = receive_now(b);
      if (!http1::would_block(r.first)) {
        // As Asio reports it: the end of the stream is an error to a read that wanted bytes.
        if (!r.first && r.second == 0 && b.size() > 0) r.first = net::error::eof;
        co_return r;
      }
    }
    if (untimed) {
      auto [ec, n] = co_await t->socket().async_read_some(b, nothrow);
      co_return std::pair{ec, n};
    }
    auto [ec, n] = co_await t->async_read_some(b, nothrow);
    co_return std::pair{ec, n};
  }
  co_return co_await std::get<tls_socket>(stream).read_some(b, untimed ? std::nullopt : deadline_);
}

void connection::cancel() {
  cancelled = true;
  error_code ignored;
  tcp().socket().cancel(ignored);
}

bool connection::tls_holds_input() {
  auto* t = tls();
  return t && t->holds_input();
}

std::pair<error_code, std::size_t> connection::receive_now(net::mutable_buffer b) {
  auto r = http1::receive_now(tcp().socket().native_handle(), b.data(), b.size());
  unsynced_ = unsynced_ && !r.first && r.second == b.size() && r.second > 0;
  return r;
}

net::awaitable<error_code> connection::wait_for_reply(std::optional<clock::time_point> deadline) {
  auto& socket = tcp().socket();
  if (deadline && *deadline <= clock::now()) co_return beast::error::timeout;
  if (deadline) limit_.arm(socket, *deadline);
  unsynced_ = true;
  auto [ec] = co_await http1::wait_readable_without_trying(socket, net::as_tuple(net::use_awaitable));
  co_return deadline ? limit_.disarm(ec) : ec;
}

net::awaitable<error_code> connection::wait_readable() {
  auto& socket = tcp().socket();
  auto [ec] = co_await socket.async_wait(net::socket_base::wait_read, net::as_tuple(net::use_awaitable));
  co_return ec;
}

std::unique_ptr<ssl::context> make_tls_context() {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ignored;
  tls->set_default_verify_paths(ignored);
  tls->set_verify_mode(ssl::verify_peer, ignored);
  return tls;
}

std::string default_port(const weburl::parsed_url& u) {
  return u.port.empty() ? default_port(u.scheme) : u.port;
}

std::string_view offered_protocols() {
  static constexpr char wire[] = "\x02h2\x08http/1.1";
  return {wire, sizeof wire - 1};
}

protocol chosen_protocol(std::string_view alpn) { return alpn == "h2" ? protocol::h2 : protocol::http1; }

clock::time_point earliest(std::optional<clock::time_point> deadline, std::chrono::milliseconds limit) {
  auto t = clock::now() + limit;
  return deadline && *deadline < t ? *deadline : t;
}

net::awaitable<error_code> read_head(connection& c, std::size_t& allowance, reply_head& out, bool just_sent) {
  std::size_t scan = 0;
  // The reply to a request that just went out cannot be there yet: wait for it before reading.
  // The socket is then read directly until the head is whole or nothing more is there (see
  // http/readable_wait.hpp).
  bool direct = just_sent && c.in.size() == 0 && c.may_wait_for_reply();
  if (direct)
    if (auto ec = co_await c.wait_for_reply(c.deadline())) co_return ec;
  for (;;) {
    std::string_view seen = c.in.view().substr(0, allowance);
    if (std::size_t len = http1::find_head_end(seen, scan)) {
      bool ok = parse_reply_head(seen.substr(0, len), out);
      c.in.consume(len);
      allowance -= len;
      co_return ok ? error_code{} : boost::beast::http::error::bad_status;
    }
    if (c.in.size() >= allowance) co_return boost::beast::http::error::header_limit;
    if (direct) {
      auto space = c.in.prepare(head_read);
      auto [ec, n] = c.receive_now(space);
      if (http1::would_block(ec) && c.in.size() == 0) {
        // Woken for nothing (the loop had not seen the socket drained): now it has.
        if (auto wec = co_await c.wait_for_reply(c.deadline())) co_return wec;
        continue;
      }
      if (!http1::would_block(ec)) {
        if (ec) co_return ec;
        if (n == 0) co_return net::error::eof;
        c.in.commit(n);
        continue;
      }
      direct = false;  // all read: from here on the event loop reports what comes
    }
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
  if (p.connection_opened) p.connection_opened();
  set_keepalive(c.tcp().socket(), p);
  if (proxy && proxy->tunnel)
    if (auto ec = co_await open_tunnel(c, u, *proxy, deadline, p.max_reply_head)) co_return ec;
  if (u.scheme == "https")
    if (auto ec = co_await start_tls(c, tls, u.hostname, p, deadline)) co_return ec;
  co_return error_code{};
}

}  // namespace outbound
