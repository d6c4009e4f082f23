/*
 * Sets up a non-blocking listening socket, from an address or a descriptor handed in, and turns
 * its epoll edges into accepted descriptors. Both factories finish their system calls before the
 * private constructor registers the descriptor with the loop. From then on, on_events sets
 * pending_ and completes the parked waiter, accept_now takes connections until EAGAIN clears
 * pending_, and accept alternates between trying and waiting.
 */
#include "io/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace io {

namespace {

error_code listen_error(int e) { return error_code(e, boost::system::system_category()); }

// The settings a listening socket needs before bind; the first error, or 0.
int prepare(int fd, int family, const listener::options& how) {
  const int on = 1, off = 0;
  if (family != AF_UNIX && how.reuse_address && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return errno;
  // Set either way, so the system's bindv6only default does not decide it.
  if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, how.dual_stack ? &off : &on, sizeof on) != 0)
    return errno;
  return 0;
}

}  // namespace

listener::listener(loop& l, int fd, error_code& ec) : loop_(l), fd_(fd), waiter_(l) {
  int error = 0;
  key_ = loop_.add(fd_, EPOLLIN | EPOLLET, *this, error);
  // With fd_ back at -1 the destructor's close() does nothing, and the descriptor is still the
  // factory's to close or leave.
  if (error != 0) {
    ec = listen_error(error);
    fd_ = -1;
  }
}

listener::~listener() { close(); }

std::unique_ptr<listener> listener::open(loop& l, const sockaddr* address, socklen_t length, const options& how,
                                         error_code& ec) {
  ec = {};
  const int family = address->sa_family;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ec = listen_error(errno);
    return nullptr;
  }
  // Each step runs only while e is 0, so the first failure is reported; e also keeps it from being
  // overwritten by ::close.
  int e = prepare(fd, family, how);
  if (e == 0 && ::bind(fd, address, length) != 0) e = errno;
  // chmod goes by path: an abstract address, whose sun_path starts with a zero byte, fails here
  // with ENOENT unless file_mode is 0.
  if (e == 0 && family == AF_UNIX && how.file_mode != 0) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(address);
    if (::chmod(un->sun_path, how.file_mode) != 0) e = errno;
  }
  if (e == 0 && ::listen(fd, SOMAXCONN) != 0) e = errno;
  if (e != 0) {
    ::close(fd);
    ec = listen_error(e);
    return nullptr;
  }
  std::unique_ptr<listener> made(new listener(l, fd, ec));
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  return made;
}

std::unique_ptr<listener> listener::adopt(loop& l, int fd, error_code& ec) {
  ec = {};
  int accepting = 0;
  socklen_t len = sizeof accepting;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) != 0) {
    ec = listen_error(errno);
    return nullptr;
  }
  if (!accepting) {
    ec = listen_error(EINVAL);
    return nullptr;
  }
  // F_SETFL replaces the status flags, so the present ones are read first and kept.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    ec = listen_error(errno);
    return nullptr;
  }
  std::unique_ptr<listener> made(new listener(l, fd, ec));
  if (ec) {
    made->fd_ = -1;  // the caller keeps it
    return nullptr;
  }
  return made;
}

void listener::close() {
  if (fd_ < 0) return;
  loop_.remove(key_);
  // A listener handed over by a service manager stays open there: closing ours alone would
  // leave it in the set, waking the loop for connections meant for the next process.
  ::epoll_ctl(loop_.epoll_fd(), EPOLL_CTL_DEL, fd_, nullptr);
  ::close(fd_);
  // Cleared before the waiter is finished, so an accept_now made from there answers
  // bad_descriptor.
  fd_ = -1;
  waiter_.finish(net::error::operation_aborted);
}

net::ip::tcp::endpoint listener::local_endpoint(error_code& ec) const {
  ec = {};
  net::ip::tcp::endpoint e;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    ec = listen_error(errno);
    return e;
  }
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) return e;
  // The copy includes the family, which makes the endpoint IPv4 (16 bytes) or IPv6 (28).
  std::memcpy(e.data(), &local, len);
  return e;
}

net::ip::tcp::endpoint listener::local_endpoint() const {
  error_code ignored;
  return local_endpoint(ignored);
}

void listener::on_events(std::uint32_t) {
  // Set before the waiter finishes, or the accept it resumes would get would_block again.
  pending_ = true;
  waiter_.finish({});
}

int listener::accept_now(error_code& ec) {
  ec = {};
  if (fd_ < 0) {
    ec = net::error::bad_descriptor;
    return -1;
  }
  if (!pending_) {
    ec = net::error::would_block;
    return -1;
  }
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Drained: the next connection comes with an edge.
      pending_ = false;
      ec = net::error::would_block;
      return -1;
    }
    // pending_ stays true here: connections already queued may bring no new edge, so the next call
    // must ask the kernel again.
    ec = listen_error(errno);
    return -1;
  }
}

// An event may leave nothing to accept, as when the peer has gone; the loop then waits again, and
// `until`, being a point in time, is not extended.
net::awaitable<std::pair<error_code, int>> listener::accept(time_point until) {
  for (;;) {
    error_code ec;
    const int fd = accept_now(ec);
    if (ec != net::error::would_block) co_return std::pair{ec, fd};
    auto [waited] = co_await async_acceptable(until, net::as_tuple(net::use_awaitable));
    // Aborted: the listener may be gone already.
    if (waited) co_return std::pair{waited, -1};
  }
}

}  // namespace io
