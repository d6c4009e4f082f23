// Socket reads and writes that skip the event loop when they can: a write the socket takes at
// once, or a read of bytes already waiting, is one system call and no trip through the
// scheduler. Only what cannot be done at once is handed to Asio.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <span>
#include <utility>

namespace http1 {

namespace net = boost::asio;
using error_code = boost::system::error_code;

// Bytes the socket holds now, into [out, out + cap): the count, 0 at the end of the stream, or
// the error would_block when nothing is there yet.
inline std::pair<error_code, std::size_t> receive_now(int fd, void* out, std::size_t cap) {
  for (;;) {
    ssize_t r = ::recv(fd, out, cap, MSG_DONTWAIT);
    if (r >= 0) return {error_code{}, static_cast<std::size_t>(r)};
    if (errno == EINTR) continue;
    return {error_code(errno, boost::system::system_category()), 0};
  }
}

inline bool would_block(const error_code& ec) {
  return ec == net::error::would_block || ec == net::error::try_again;
}

// Sends as much of `bufs` as the socket takes now: the count sent, or an error other than
// would_block.
template <class Buffers>
std::pair<error_code, std::size_t> send_now(int fd, const Buffers& bufs) {
  constexpr std::size_t max_parts = 8;
  iovec iov[max_parts];
  std::size_t parts = 0;
  for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs) && parts < max_parts; ++it) {
    net::const_buffer b(*it);
    if (b.size() == 0) continue;
    iov[parts++] = iovec{const_cast<void*>(b.data()), b.size()};
  }
  if (parts == 0) return {};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = parts;
  for (;;) {
    ssize_t r = ::sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return {error_code{}, static_cast<std::size_t>(r)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {error_code(errno, boost::system::system_category()), 0};
  }
}

// What is left of `bufs` once `sent` bytes of it went out, as at most eight pieces in `rest`;
// returns how many.
template <class Buffers>
std::size_t remaining_after(const Buffers& bufs, std::size_t sent, net::const_buffer (&rest)[8]) {
  std::size_t parts = 0, skip = sent;
  for (auto it = net::buffer_sequence_begin(bufs); it != net::buffer_sequence_end(bufs) && parts < 8; ++it) {
    net::const_buffer b(*it);
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest[parts++] = b + skip;
    skip = 0;
  }
  return parts;
}

// Writes all of `bufs` (at most eight pieces) to the socket `fd`: at once when it takes them, the
// rest through `stream`, the Asio stream over that socket (which may add a time limit).
template <class Stream, class Buffers>
net::awaitable<error_code> write_fully(int fd, Stream& stream, const Buffers& bufs) {
  std::size_t total = net::buffer_size(bufs);
  auto [ec, sent] = send_now(fd, bufs);
  if (ec || sent == total) co_return ec;
  // The socket took part of it: the rest waits for room.
  net::const_buffer rest[8];
  std::size_t parts = remaining_after(bufs, sent, rest);
  auto [wec, n] = co_await net::async_write(stream, std::span<const net::const_buffer>(rest, parts),
                                            net::as_tuple(net::use_awaitable));
  co_return wec;
}

// Writes all of `bufs` (at most eight pieces) to the socket `fd`, sending directly what it takes;
// whenever it is full, `wait_room()` (an awaitable error_code) waits until it has room again. A
// limit set inside each wait is a limit on the time without progress, not on the whole write.
template <class WaitRoom, class Buffers>
net::awaitable<error_code> write_fully_waiting(int fd, WaitRoom wait_room, const Buffers& bufs) {
  net::const_buffer rest[8];
  std::size_t parts = remaining_after(bufs, 0, rest);
  for (;;) {
    std::span<const net::const_buffer> left(rest, parts);
    std::size_t total = net::buffer_size(left);
    auto [ec, sent] = send_now(fd, left);
    if (ec || sent == total) co_return ec;
    net::const_buffer next[8];
    parts = remaining_after(left, sent, next);
    std::copy(next, next + parts, rest);
    if (auto wec = co_await wait_room()) co_return wec;
  }
}

}  // namespace http1
