#include "io/socket.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace io {

namespace {

constexpr std::uint32_t registered_events = EPOLLIN | EPOLLRDHUP | EPOLLET;

error_code system_error_of(int e) { return error_code(e, boost::system::system_category()); }

}  // namespace

socket::socket(loop& l, int fd) : socket(l, started{fd, 0, false}) {}

socket::socket(loop& l, const net::ip::tcp::endpoint& peer) : socket(l, start_connect(peer)) {}

socket::socket(loop& l, started s) : loop_(l), fd_(s.fd), reader_(l), writer_(l) {
  if (s.error != 0) error_ = system_error_of(s.error);
  // A connect in progress says it ended with EPOLLOUT; finish_connect takes that off.
  connecting_ = watching_room_ = s.connecting;
  int error = 0;
  key_ = loop_.add(fd_, registered_events | (s.connecting ? EPOLLOUT : 0u), *this, error);
  if (error != 0 && !error_) error_ = system_error_of(error);
}

socket::started socket::start_connect(const net::ip::tcp::endpoint& peer) {
  const int fd = ::socket(peer.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errno, false};
  if (::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) == 0) return {fd, 0, false};
  const int e = errno;
  return {fd, e == EINPROGRESS ? 0 : e, e == EINPROGRESS};
}

socket::~socket() { close(); }

void socket::close() {
  // Closing takes the descriptor out of the set too.
  if (const int fd = leave(); fd >= 0) ::close(fd);
}

int socket::release() {
  const int fd = leave();
  // Whoever takes the descriptor may register it elsewhere: it leaves the set now.
  if (fd >= 0) ::epoll_ctl(loop_.epoll_fd(), EPOLL_CTL_DEL, fd, nullptr);
  return fd;
}

int socket::leave() {
  const int fd = fd_;
  if (fd < 0) return -1;
  loop_.remove(key_);
  fd_ = -1;
  gone_fn_ = nullptr;
  reader_.finish(net::error::operation_aborted);
  writer_.finish(net::error::operation_aborted);
  return fd;
}

void socket::on_events(std::uint32_t events) {
  if (events & EPOLLIN) in_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP)) peer_gone_ = true;
  if (events & EPOLLERR) failed_ = true;
  // A send after any of these answers something other than would_block.
  const bool room = events & (EPOLLOUT | EPOLLERR | EPOLLHUP);
  if (room && connecting_) finish_connect();
  if (room) full_ = false;
  // A reader that had its turn waits for the one the loop gives it in this same pass.
  if (may_read() && !had_turn()) reader_.finish({});
  if (may_write()) writer_.finish({});
  if (!gone_fn_) return;
  // An end of stream comes with EPOLLIN too, so bytes before it are told apart by a look: a
  // peer that sent its next request and then closed its side is still waiting for the reply.
  if (events & EPOLLERR)
    fire_gone();
  else if (events & (EPOLLRDHUP | EPOLLHUP))
    bytes_waiting() ? void(gone_fn_ = nullptr) : fire_gone();
  else if (events & EPOLLIN)
    gone_fn_ = nullptr;
}

bool socket::bytes_waiting() const {
  char b;
  return ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void socket::on_turn() {
  turn_wanted_ = false;
  full_reads_ = 0;
  if (may_read()) reader_.finish({});
  if (gone_fn_ && gone_known()) fire_gone();
}

void socket::fire_gone() {
  const gone_callback fn = gone_fn_;
  gone_fn_ = nullptr;
  // Last: the call may end the connection this socket belongs to.
  fn(gone_context_);
}

void socket::on_peer_gone(gone_callback fn, void* context) {
  gone_fn_ = fn;
  gone_context_ = context;
  if (fd_ < 0) return;
  if (in_ && !failed_ && !ended_ && !error_) {
    // The last read filled its buffer, or bytes came with the end of stream: one look tells
    // whether the kernel holds bytes (the next request) or nothing.
    char b;
    const ssize_t n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      gone_fn_ = nullptr;
      return;
    }
    if (n == 0)
      peer_gone_ = true;
    else if (errno == EAGAIN || errno == EWOULDBLOCK)
      in_ = false;
    else if (errno != EINTR)
      failed_ = true;
  }
  if (gone_known()) want_turn();
}

void socket::want_turn() {
  if (turn_wanted_) return;
  turn_wanted_ = true;
  loop_.requeue(key_);
}

void socket::finish_connect() {
  connecting_ = false;
  int e = 0;
  socklen_t len = sizeof e;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
  if (e != 0) fail(e);
  watch_room(false);
  writer_.finish(error_);
}

void socket::watch_room(bool on) {
  if (fd_ < 0 || watching_room_ == on) return;
  watching_room_ = on;
  if (const int e = loop_.modify(fd_, key_, registered_events | (on ? EPOLLOUT : 0u))) fail(e);
}

void socket::fail(int e) {
  if (!error_) error_ = system_error_of(e);
}

// What a read or send answers without asking the kernel when the socket has failed or closed.
bool socket::unusable(error_code& ec) const {
  ec = error_ ? error_ : fd_ < 0 ? error_code(net::error::bad_descriptor) : error_code{};
  return bool(ec);
}

std::size_t socket::send_now(std::span<const net::const_buffer> buffers, error_code& ec) {
  if (unusable(ec)) return 0;
  if (!may_write()) {
    ec = net::error::would_block;
    return 0;
  }
  constexpr std::size_t max_parts = 16;
  iovec iov[max_parts];
  std::size_t parts = 0, offered = 0;
  for (const net::const_buffer& b : buffers) {
    if (parts == max_parts) break;
    if (b.size() == 0) continue;
    iov[parts++] = iovec{const_cast<void*>(b.data()), b.size()};
    offered += b.size();
  }
  if (parts == 0) return 0;
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = parts;
  for (;;) {
    const ssize_t n = ::sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      // Short: the socket is full, and an EPOLLOUT edge will say when it has room again.
      if (static_cast<std::size_t>(n) < offered) full_ = true;
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      full_ = true;
      ec = net::error::would_block;
      return 0;
    }
    fail(errno);
    ec = error_;
    return 0;
  }
}

namespace {

// The pieces of `buffers` after the first `skip` bytes, at most as many as `rest` holds.
std::span<const net::const_buffer> after(std::span<const net::const_buffer> buffers, std::size_t skip,
                                         std::span<net::const_buffer> rest) {
  std::size_t parts = 0;
  for (const net::const_buffer& b : buffers) {
    if (parts == rest.size()) break;
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest[parts++] = b + skip;
    skip = 0;
  }
  return rest.first(parts);
}

}  // namespace

net::awaitable<std::pair<error_code, std::size_t>> socket::read_some(std::span<std::byte> buffer, time_point until) {
  for (;;) {
    error_code ec;
    const std::size_t n = receive_now(buffer, ec);
    if (ec != net::error::would_block) co_return std::pair{ec, n};
    auto [waited] = co_await async_readable(until, net::as_tuple(net::use_awaitable));
    if (waited) co_return std::pair{waited, std::size_t{0}};
  }
}

net::awaitable<error_code> socket::write_all(std::span<const net::const_buffer> buffers, clock::duration progress_limit) {
  const std::size_t total = net::buffer_size(buffers);
  std::size_t sent = 0;
  error_code ec;
  while (sent < total) {
    std::array<net::const_buffer, 16> rest;
    sent += send_now(after(buffers, sent, rest), ec);
    if (ec == net::error::would_block) ec = {};
    if (ec || sent == total) break;
    const time_point until = progress_limit >= no_deadline - clock::now() ? no_deadline : clock::now() + progress_limit;
    auto [waited] = co_await async_writable(until, net::as_tuple(net::use_awaitable));
    // Aborted: the socket may be gone already, so nothing of it is touched.
    if (waited == net::error::operation_aborted) co_return waited;
    ec = waited;
    if (ec) break;
  }
  watch_room(false);
  co_return ec;
}

std::size_t socket::receive_now(std::span<std::byte> buffer, error_code& ec) {
  if (unusable(ec)) return 0;
  if (ended_) {
    ec = net::error::eof;
    return 0;
  }
  if (!may_read() || had_turn()) {
    ec = net::error::would_block;
    return 0;
  }
  for (;;) {
    ++reads_made_;
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      // Short: the kernel held no more. An end or error known stays for the next read.
      if (static_cast<std::size_t>(n) < buffer.size()) {
        in_ = false;
        full_reads_ = 0;
      } else {
        ++full_reads_;
      }
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ended_ = true;
      ec = net::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      in_ = false;
      full_reads_ = 0;
      ec = net::error::would_block;
      return 0;
    }
    fail(errno);
    ec = error_;
    return 0;
  }
}

}  // namespace io
