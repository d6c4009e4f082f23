#include "io/socket.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace io {

namespace {

constexpr std::uint32_t registered_events = EPOLLIN | EPOLLRDHUP | EPOLLET;

error_code system_error_of(int e) { return error_code(e, boost::system::system_category()); }

}  // namespace

socket::socket(loop& l, int fd) : socket(l, started{fd, 0}) {}

socket::socket(loop& l, const net::ip::tcp::endpoint& peer) : socket(l, start_connect(peer)) {}

socket::socket(loop& l, started s) : loop_(l), fd_(s.fd), reader_(l) {
  if (s.error != 0) error_ = system_error_of(s.error);
  int error = 0;
  key_ = loop_.add(fd_, registered_events, *this, error);
  if (error != 0 && !error_) error_ = system_error_of(error);
}

socket::started socket::start_connect(const net::ip::tcp::endpoint& peer) {
  const int fd = ::socket(peer.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, errno};
  const bool going = ::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) == 0 || errno == EINPROGRESS;
  return {fd, going ? 0 : errno};
}

socket::~socket() { close(); }

void socket::close() {
  if (fd_ < 0) return;
  loop_.remove(key_);
  ::close(fd_);
  fd_ = -1;
  reader_.finish(net::error::operation_aborted);
}

void socket::on_events(std::uint32_t events) {
  if (events & EPOLLIN) in_ = true;
  if (events & (EPOLLRDHUP | EPOLLHUP)) peer_gone_ = true;
  if (events & EPOLLERR) failed_ = true;
  if (may_read()) reader_.finish({});
}

std::size_t socket::receive_now(std::span<std::byte> buffer, error_code& ec) {
  ec = {};
  if (error_) {
    ec = error_;
    return 0;
  }
  if (fd_ < 0) {
    ec = net::error::bad_descriptor;
    return 0;
  }
  if (ended_) {
    ec = net::error::eof;
    return 0;
  }
  if (!may_read()) {
    ec = net::error::would_block;
    return 0;
  }
  for (;;) {
    ++reads_made_;
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      // Short: the kernel held no more. An end or error known stays for the next read.
      if (static_cast<std::size_t>(n) < buffer.size()) in_ = false;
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
      ec = net::error::would_block;
      return 0;
    }
    error_ = system_error_of(errno);
    ec = error_;
    return 0;
  }
}

}  // namespace io
