/*
 * Drives one blocking TCP socket with poll-bounded reads. Received bytes collect in pending_,
 * whichever method read them: read_reply() feeds them to a reply_reader and puts back what follows
 * the reply, while the other readers hand them over or leave them there. Calls can therefore be
 * mixed on one connection without losing bytes that arrived early. Once a read sees the end or an
 * error, eof_ stays set and no later call reads the socket again.
 */
#include "tests/support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tests/support/http1_wire.hpp"

namespace testing_support {

namespace {

int connect_to(const std::string& host, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // A colon can only occur in an IPv6 literal, so it picks the family. Names are not resolved:
  // "localhost" fails in inet_pton and gives -1.
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return -1;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return -1;
    len = sizeof *a;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, Nagle's algorithm could hold back a small write until earlier data is
  // acknowledged, which would distort tests that send a request in pieces.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

int raw_reply::status() const {
  // "HTTP/1.1 200" is 12 characters with the code starting at offset 9; anything shorter gives 0.
  if (status_line.size() < 12) return 0;
  return std::atoi(status_line.c_str() + 9);
}

std::optional<std::string> raw_reply::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

raw_connection::raw_connection(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
    : fd_(connect_to(host, port)), timeout_(timeout) {}

raw_connection::~raw_connection() { close(); }

void raw_connection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting the descriptor makes a second close harmless, so the destructor can follow an
  // explicit close() or reset().
  fd_ = -1;
}

void raw_connection::reset() {
  const linger abort_on_close{1, 0};
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  close();
}

// Loops because send() may take only part of the buffer. A vanished peer shows as false, since
// MSG_NOSIGNAL suppresses the SIGPIPE that would end the test program.
bool raw_connection::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void raw_connection::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

// Does one poll and at most one recv, appending to pending_. False covers a time-out as well as
// the end of the stream; only the latter sets eof_.
bool raw_connection::fill(std::chrono::milliseconds limit) {
  if (eof_ || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<raw_reply> raw_connection::read_reply(bool head_request) {
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  reply_reader reader({.head_request = head_request, .interim = true, .http10 = true});
  auto take_pending = [&] {
    reader.feed(pending_);
    pending_.clear();
  };
  // The previous read may already have brought in this reply, so the buffer is consumed before
  // waiting on the socket.
  take_pending();
  while (!reader.complete() && !reader.malformed()) {
    bool more = left().count() > 0 && fill(left());
    // Running out of bytes is an acceptable end only when the head is complete and announces no
    // other framing; a short Content-Length or chunked body is a failure.
    if (!more && !(reader.head_done() && reader.body_framing() == reply_reader::framing::until_close))
      return std::nullopt;
    if (!more) break;  // a body framed by the close ends with it (or with the time limit)
    take_pending();
  }
  if (reader.malformed()) return std::nullopt;
  // With an interim 100 and the final 200 in one segment, this call returns the 100 and the 200
  // waits here for the next call.
  pending_ = reader.excess();
  raw_reply r;
  r.status_line = reader.status_line();
  for (const auto& f : reader.fields()) r.headers.emplace(f.name, f.value);
  r.head = reader.head();
  r.body = reader.body();
  r.trailers = reader.trailers();
  return r;
}

std::string raw_connection::read_until_close() {
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(left)) break;
  }
  std::string out = std::move(pending_);
  // A moved-from string has an unspecified value, so it is emptied explicitly before reuse.
  pending_.clear();
  return out;
}

// Keeps reading after data arrives in order to reach the close, and leaves that data in pending_
// for a later read. Bytes left over from an earlier call also make the result false.
bool raw_connection::closed_within(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    eof_ = true;
  }
  return pending_.empty();
}

std::string raw_connection::read_some(std::chrono::milliseconds limit) {
  // The result is ignored on purpose: bytes buffered earlier are returned even if nothing new
  // arrives, and a time-out with none gives an empty string.
  fill(limit);
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

bool wait_for_listener(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each probe is a real connection that is closed at once, so the server under test sees one
    // extra accepted connection.
    int fd = connect_to(host, port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace testing_support
