/*
 * Gives server threads waits that a single eventfd can interrupt, and builds listening, accepting
 * and TLS handshakes on top of them. The serving class ties these together: open() prepares the
 * descriptors and the optional TLS context, start() launches the acceptor, and the acceptor gives
 * each connection its own worker thread. The eventfd is written once and not read here, so it
 * stays readable and wakes every waiter, present or future. stop() relies on that to join all
 * threads before it releases what they use.
 */
#include "tests/support/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace testing_support::sockets {

steady::time_point deadline_after(std::chrono::milliseconds limit) {
  // Adding milliseconds::max() to the current time would overflow, so "no limit" maps to the
  // clock's own maximum, which poll_timeout() turns into -1.
  if (limit == std::chrono::milliseconds::max()) return steady::time_point::max();
  return steady::now() + limit;
}

int poll_timeout(steady::time_point deadline) {
  if (deadline == steady::time_point::max()) return -1;
  // Rounding up matters near the end: 0.4 ms left becomes 1, where rounding down would give 0 and
  // make callers spin until the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

wait_result wait_fd(int fd, short events, int stop_fd, steady::time_point deadline) {
  for (;;) {
    // The stop descriptor is examined first, so a stop wins even when fd is ready too. A poll
    // failure other than EINTR is also reported as stopped, which ends the caller's loop.
    pollfd p[2] = {{stop_fd, POLLIN, 0}, {fd, events, 0}};
    int r = ::poll(p, 2, poll_timeout(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || p[0].revents) return wait_result::stopped;
    if (r == 0) return wait_result::timeout;
    return wait_result::ready;
  }
}

void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string strip_brackets(std::string host) {
  // The size check also protects front() and back(), which must not be called on an empty string.
  // "[::1]" becomes "::1"; a host without both brackets is returned unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Tries IPv4, then IPv6, and returns false for anything else, host names included. The storage is
// zeroed first so that unused fields, such as the IPv6 scope, are not random.
bool make_sockaddr(const std::string& host, std::uint16_t port, sockaddr_storage& ss, socklen_t& len) {
  ss = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
    return true;
  }
  return false;
}

void set_no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::string authority_of(const std::string& address, std::uint16_t port) {
  if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
  return address + ":" + std::to_string(port);
}

std::optional<std::string> listen_on(const std::string& address, std::uint16_t& port, int& listen_fd, int& stop_fd) {
  // Created before anything else can fail. On an error, descriptors already opened stay in the
  // output parameters for the caller to close, as serving::stop() does.
  stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) return std::string("eventfd: ") + std::strerror(errno);
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!make_sockaddr(address, port, ss, len)) return "not an IP address: " + address;
  listen_fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return std::string("socket: ") + std::strerror(errno);
  // Lets a restarted server bind a fixed port while old connections on it are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Keeps the IPv6 listener off IPv4 traffic, so the same port can be bound separately for each
  // family.
  if (ss.ss_family == AF_INET6) ::setsockopt(listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd, 128) != 0)
    return "cannot listen on " + authority_of(address, port) + ": " + std::strerror(errno);
  len = sizeof ss;
  // With port 0 the kernel chose the number at bind time, so it has to be read back from the
  // socket.
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::string("getsockname: ") + std::strerror(errno);
  port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::nullopt;
}

int accept_next(int listen_fd, int stop_fd) {
  for (;;) {
    if (wait_fd(listen_fd, POLLIN, stop_fd, steady::time_point::max()) != wait_result::ready) return -1;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // The connection that could not be accepted stays queued and keeps the listener readable.
    // Waiting 10 ms on the stop descriptor gives other threads time to free resources and still
    // reacts to a stop at once. Other errors go straight back to waiting.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      pollfd p{stop_fd, POLLIN, 0};
      ::poll(&p, 1, 10);
    }
  }
}

ssl_ctx_st* server_tls_context(const std::string& cert_file, const std::string& key_file, alpn_select select,
                               std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    error = "cannot create a TLS context";
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A client that drops the TCP connection without close_notify ends the stream like any other close.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // On a non-blocking socket a write may finish in parts and be retried from a buffer that has
  // moved; without these modes OpenSSL would reject such a retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    // Errors stay in a per-thread queue, where they could confuse a later SSL_get_error() on this
    // thread.
    ERR_clear_error();
    SSL_CTX_free(ctx);
    error = "cannot load " + cert_file + " and " + key_file;
    return nullptr;
  }
  SSL_CTX_set_alpn_select_cb(ctx, select, nullptr);
  return ctx;
}

bool alpn_offered(std::string_view protocol, const unsigned char* offered, unsigned int offered_len,
                  const unsigned char** out, unsigned char* out_len) {
  // Each entry is a length byte followed by the name. For h2 and http/1.1 the list is 12 bytes:
  // the first entry starts at 0, the next at 0 + 1 + 2 = 3 and ends at 3 + 1 + 8 = 12. An entry
  // running past the end stops the scan. The result points into the client's list, so it lives
  // only as long as that does.
  for (unsigned int i = 0; i < offered_len && i + 1u + offered[i] <= offered_len; i += 1u + offered[i]) {
    std::string_view name(reinterpret_cast<const char*>(offered + i + 1), offered[i]);
    if (name == protocol) {
      *out = offered + i + 1;
      *out_len = offered[i];
      return true;
    }
  }
  return false;
}

bool accept_tls(ssl_st* ssl, int fd, int stop_fd, std::chrono::milliseconds limit) {
  auto deadline = deadline_after(limit);
  for (;;) {
    // SSL_get_error() also looks at the thread's error queue, so a stale entry could turn a plain
    // "want read" into a failure.
    ERR_clear_error();
    int r = SSL_accept(ssl);
    if (r == 1) return true;
    int e = SSL_get_error(ssl, r);
    // Zero events means a real handshake error, which waiting cannot cure. Otherwise the wait is
    // for the direction OpenSSL asked for, and one deadline covers all rounds.
    short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (!events || wait_fd(fd, events, stop_fd, deadline) != wait_result::ready) return false;
  }
}

std::optional<std::string> serving::open(const std::string& address, std::uint16_t port, const std::string& cert_file,
                                         const std::string& key_file, alpn_select select) {
  // Either file name alone is enough to ask for TLS, so a missing partner is reported as an error
  // instead of silently serving plain text. With both empty, tls_ stays null.
  if (!cert_file.empty() || !key_file.empty()) {
    std::string error;
    tls_ = server_tls_context(cert_file, key_file, select, error);
    if (!tls_) return error;
  }
  port_ = port;
  return listen_on(address, port_, listen_fd_, stop_fd_);
}

void serving::start(std::function<void(int, std::size_t)> serve) {
  serve_ = std::move(serve);
  acceptor_ = spawn([this] { accept_loop(); });
}

void serving::accept_loop() {
  for (;;) {
    int fd = accept_next(listen_fd_, stop_fd_);
    if (fd < 0) return;
    set_no_delay(fd);
    std::size_t number = ++connections_;
    // Joins workers that have finished, so a long run does not pile up one thread per past
    // connection. It takes workers_mutex_ itself and must therefore come before the lock below.
    reap(false);
    // Shared between the thread and its list entry, because entries move when the vector grows or
    // is pruned while the flag must stay in place.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(workers_mutex_);
    workers_.push_back({spawn([this, fd, number, done] {
                          serve_(fd, number);
                          *done = true;
                        }),
                        done});
  }
}

void serving::reap(bool all) {
  std::lock_guard lock(workers_mutex_);
  std::erase_if(workers_, [all](worker& w) {
    // The flag is set after serve_ returns, so joining a finished worker hardly blocks. With
    // `all`, the join waits for handlers still running, which must notice the stop signal to end.
    if (!all && !*w.done) return false;
    w.thread.join();
    return true;
  });
}

// The order matters: signal, join the acceptor so that no new worker can appear, join the workers,
// and only then close descriptors and free the context they were using. It must not be called from
// one of those threads, which would be joining itself.
void serving::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (stop_fd_ >= 0) {
    std::uint64_t one = 1;
    if (::write(stop_fd_, &one, sizeof one) < 0) {
      // An eventfd write fails only on counter overflow, which one write per server cannot reach.
    }
  }
  if (acceptor_.joinable()) acceptor_.join();
  reap(true);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  SSL_CTX_free(tls_);
  listen_fd_ = stop_fd_ = -1;
  tls_ = nullptr;
}

}  // namespace testing_support::sockets
