#include "metrics/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <span>
#include <vector>

#include "io/event.hpp"
#include "io/listener.hpp"
#include "io/socket.hpp"
#include "metrics/registry.hpp"

namespace metrics {

namespace {

std::optional<unsigned short> parse_port(std::string_view p) {
  unsigned port = 0;
  if (p.empty() || p.size() > 5 || p.front() < '0' || p.front() > '9') return std::nullopt;
  auto r = std::from_chars(p.data(), p.data() + p.size(), port);
  if (r.ec != std::errc() || r.ptr != p.data() + p.size() || port < 1 || port > 65535) return std::nullopt;
  return static_cast<unsigned short>(port);
}

std::optional<net::ip::address> parse_literal(std::string_view host, int family) {
  std::string text(host);
  unsigned char bytes[16];
  if (::inet_pton(family, text.c_str(), bytes) != 1) return std::nullopt;
  if (family == AF_INET) {
    net::ip::address_v4::bytes_type b;
    std::copy(bytes, bytes + 4, b.begin());
    return net::ip::address(net::ip::address_v4(b));
  }
  net::ip::address_v6::bytes_type b;
  std::copy(bytes, bytes + 16, b.begin());
  return net::ip::address(net::ip::address_v6(b));
}

std::optional<listen_address> socket_file(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() >= sizeof(sockaddr_un{}.sun_path) ||
      path.find('\0') != std::string_view::npos)
    return std::nullopt;
  listen_address a;
  a.path = std::string(path);
  a.endpoint = stream_protocol::endpoint(net::local::stream_protocol::endpoint(a.path));
  a.text = "unix:" + a.path;
  return a;
}

error_code from_errno(int e) { return error_code(e, boost::system::system_category()); }

// Removes a socket file nothing listens on any more. Anything else at `path` is left alone and
// refused: a regular file, or a socket that still takes connections.
error_code clear_stale_socket(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? error_code{} : from_errno(errno);
  if (!S_ISSOCK(st.st_mode)) return from_errno(EEXIST);
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return from_errno(errno);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  path.copy(to.sun_path, sizeof to.sun_path - 1);
  int connected = ::connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int why = errno;
  ::close(probe);
  if (connected == 0 || why == EAGAIN || why == EINPROGRESS) return from_errno(EADDRINUSE);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return from_errno(errno);
  return {};
}

// The reply to a request head: the page for GET (or its head alone for HEAD) of /metrics.
std::string answer(std::string_view head, const std::function<std::string()>& page) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  auto reply = [](std::string_view status, std::string_view type, const std::string& body, bool with_body,
                  std::string_view extra = {}) {
    std::string out = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
                      "Connection: close\r\n\r\n";
    if (with_body) out += body;
    return out;
  };
  if (sp1 == std::string_view::npos || sp1 == sp2 || !line.substr(sp2 + 1).starts_with("HTTP/1."))
    return reply("400 Bad Request", "text/plain; charset=utf-8", "bad request\n", true);
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view path = target.substr(0, target.find('?'));
  bool head_only = method == "HEAD";
  if (path != "/metrics") return reply("404 Not Found", "text/plain; charset=utf-8", "not found\n", !head_only);
  if (method != "GET" && !head_only)
    return reply("405 Method Not Allowed", "text/plain; charset=utf-8", "method not allowed\n", true,
                 "Allow: GET, HEAD\r\n");
  return reply("200 OK", text_content_type, page(), !head_only);
}

bool head_complete(const std::string& in) {
  return in.find("\r\n\r\n") != std::string::npos || in.find("\n\n") != std::string::npos;
}

}  // namespace

std::optional<listen_address> parse_listen_address(std::string_view v) {
  if (v.starts_with("unix:")) return socket_file(v.substr(5));
  std::optional<net::ip::address> host;
  std::string_view port;
  if (v.starts_with('[')) {
    auto close = v.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = parse_literal(v.substr(1, close - 1), AF_INET6);
    port = v.substr(close + 2);
  } else {
    auto colon = v.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = parse_literal(v.substr(0, colon), AF_INET);
    port = v.substr(colon + 1);
  }
  auto number = parse_port(port);
  if (!host || !number) return std::nullopt;
  listen_address a;
  net::ip::tcp::endpoint tcp(*host, *number);
  a.endpoint = stream_protocol::endpoint(tcp);
  a.text = (host->is_v6() ? "[" + host->to_string() + "]" : host->to_string()) + ":" + std::to_string(*number);
  return a;
}

struct exposition_listener::state {
  state(io::loop& l, std::function<std::string()> p, listener_limits li)
      : loop(l), page(std::move(p)), lim(li), room(l) {}
  io::loop& loop;
  std::unique_ptr<io::listener> acceptor;
  std::function<std::string()> page;
  listener_limits lim;
  std::size_t open = 0;
  std::vector<io::socket*> sockets;  // of the connections open
  io::event room;                    // notified when a connection ends
};

std::unique_ptr<exposition_listener> exposition_listener::open(net::io_context& io, const listen_address& where,
                                                               std::function<std::string()> page, error_code& ec,
                                                               listener_limits lim) {
  if (!where.path.empty() && (ec = clear_stale_socket(where.path))) return nullptr;
  auto st = std::make_shared<state>(io::loop_for(io.get_executor()), std::move(page), lim);
  io::listener::options how;
  how.reuse_address = where.path.empty();
  how.dual_stack = true;  // as an IPv6 socket is by default
  // Anyone on the machine may connect, as to a loopback port; the folder the file is in decides
  // who reaches it.
  how.file_mode = where.path.empty() ? 0 : 0666;
  st->acceptor = io::listener::open(st->loop, where.endpoint.data(), static_cast<socklen_t>(where.endpoint.size()),
                                    how, ec);
  if (!st->acceptor) return nullptr;
  return std::unique_ptr<exposition_listener>(new exposition_listener(std::move(st)));
}

exposition_listener::~exposition_listener() {
  s_->acceptor->close();
  s_->room.close();
  // A wait left parked keeps its coroutine, and the socket in it, for as long as it waits.
  for (io::socket* s : s_->sockets) s->cancel();
}

namespace {

// The request head, read until `until`; false when the client ended, failed or took too long.
net::awaitable<bool> read_head(io::socket& s, std::string& in, std::size_t max, io::time_point until) {
  char buf[1024];
  while (!head_complete(in)) {
    if (in.size() > max) co_return false;
    auto [ec, n] = co_await s.read_some(std::as_writable_bytes(std::span(buf)), until);
    if (ec) co_return false;
    in.append(buf, n);
  }
  co_return true;
}

// All of `reply`, sent until `until`; false when the client failed or took too long.
net::awaitable<bool> send_reply(io::socket& s, const std::string& reply, io::time_point until) {
  std::size_t sent = 0;
  while (sent < reply.size()) {
    error_code ec;
    const net::const_buffer rest = net::buffer(reply) + sent;
    sent += s.send_now({&rest, 1}, ec);
    if (ec == net::error::would_block) {
      auto [waited] = co_await s.async_writable(until, net::as_tuple(net::use_awaitable));
      if (waited) co_return false;
      continue;
    }
    if (ec) co_return false;
  }
  co_return true;
}

// One request, one reply, then the connection closes; the time limit, from the accept to the
// reply's last byte, closes it sooner.
net::awaitable<void> serve_one(std::shared_ptr<exposition_listener::state> st, int fd) {
  io::socket s(st->loop, fd);
  struct release {
    exposition_listener::state& st;
    io::socket& s;
    ~release() {
      --st.open;
      std::erase(st.sockets, &s);
      st.room.notify();
    }
  } released{*st, s};
  st->sockets.push_back(&s);
  const io::time_point until = io::clock::now() + st->lim.connection_time;
  std::string in;
  if (!co_await read_head(s, in, st->lim.max_request_head, until)) co_return;
  std::string reply = answer(in, st->page);
  if (co_await send_reply(s, reply, until)) ::shutdown(s.native_handle(), SHUT_WR);
}

}  // namespace

net::awaitable<void> exposition_listener::run() {
  std::shared_ptr<state> st = s_;
  auto ex = co_await net::this_coro::executor;
  io::event pause(st->loop);  // nothing notifies it: a wait on it is a pause
  while (st->acceptor->is_open()) {
    if (st->open >= st->lim.max_connections) {
      co_await st->room.async_wait(io::no_deadline, net::as_tuple(net::use_awaitable));
      continue;
    }
    auto [ec, fd] = co_await st->acceptor->accept();
    if (ec) {
      if (!st->acceptor->is_open()) co_return;
      // Out of descriptors, or a client that left before it was accepted: try again shortly.
      co_await pause.async_wait(io::clock::now() + std::chrono::milliseconds(100), net::as_tuple(net::use_awaitable));
      continue;
    }
    ++st->open;
    net::co_spawn(ex, serve_one(st, fd), net::detached);
  }
}

}  // namespace metrics
