// Socket plumbing the stand-in servers share: bounded waits that also end when the stand-in
// stops, listening on an IP literal, accepting, and the server side of TLS.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace testing_support::sockets {

using steady = std::chrono::steady_clock;

// The deadline `limit` from now; milliseconds::max() (the stand-ins' no_limit) is none.
steady::time_point deadline_after(std::chrono::milliseconds limit);
// poll()'s timeout for `deadline`: -1 for none, never negative otherwise.
int poll_timeout(steady::time_point deadline);

enum class wait_result { ready, timeout, stopped };
// Waits for `events` on fd, the stop signal or the deadline, whichever comes first. An error or
// hang-up counts as ready: it shows in the next read or write.
wait_result wait_fd(int fd, short events, int stop_fd, steady::time_point deadline);

// Threads of the stand-ins write to sockets whose peer may be gone; the write must fail with
// EPIPE instead of killing the test program. OpenSSL writes through write(), where MSG_NOSIGNAL
// cannot reach, so the thread blocks SIGPIPE.
void block_sigpipe();
template <class F>
std::thread spawn(F f) {
  return std::thread([f = std::move(f)]() mutable {
    block_sigpipe();
    f();
  });
}

std::string strip_brackets(std::string host);
bool make_sockaddr(const std::string& host, std::uint16_t port, sockaddr_storage& ss, socklen_t& len);
void set_no_delay(int fd);
// "127.0.0.1:port" or "[fd77::1]:port".
std::string authority_of(const std::string& address, std::uint16_t port);

// A listening socket on `address` (an IP literal, brackets allowed) and the eventfd that stops
// every wait; `port` 0 picks a free one and is replaced by the port bound. The error, if any.
std::optional<std::string> listen_on(const std::string& address, std::uint16_t& port, int& listen_fd, int& stop_fd);
// The next accepted connection (non-blocking, close-on-exec), or -1 once the stand-in stops.
// Running out of descriptors or memory backs off instead of spinning on a readable listener.
int accept_next(int listen_fd, int stop_fd);

// A server TLS context: TLS 1.2 at least, a close without close_notify taken as a plain close,
// `cert_file` and `key_file` loaded, ALPN answered by `select`. Null with `error` set on failure.
using alpn_select = int (*)(ssl_st*, const unsigned char**, unsigned char*, const unsigned char*, unsigned int, void*);
ssl_ctx_st* server_tls_context(const std::string& cert_file, const std::string& key_file, alpn_select select,
                               std::string& error);
// Whether the client's ALPN list (`offered`, as the TLS extension carries it) holds `protocol`;
// when it does, `out` and `out_len` name it there, as an ALPN callback answers.
bool alpn_offered(std::string_view protocol, const unsigned char* offered, unsigned int offered_len,
                  const unsigned char** out, unsigned char* out_len);
// The server side of a TLS handshake on a non-blocking socket, within `limit`.
bool accept_tls(ssl_st* ssl, int fd, int stop_fd, std::chrono::milliseconds limit);

// The listening half of a stand-in: the listener, its TLS context, the stop signal, and a thread
// that accepts and serves every connection on a thread of its own.
class serving {
 public:
  serving() = default;
  ~serving() { stop(); }
  serving(const serving&) = delete;
  serving& operator=(const serving&) = delete;

  // Listens on `address` (port 0 picks one); with a certificate and key the connections are TLS,
  // ALPN answered by `select`. The error, if any.
  std::optional<std::string> open(const std::string& address, std::uint16_t port, const std::string& cert_file,
                                  const std::string& key_file, alpn_select select);
  // `serve(fd, number)` runs on a thread of its own for each accepted connection (numbered 1, 2,
  // ... in accept order, TCP_NODELAY set) and owns the descriptor.
  void start(std::function<void(int fd, std::size_t number)> serve);
  // Ends every wait on the stop signal, joins every thread and closes the listener; once only.
  void stop();

  int stop_fd() const { return stop_fd_; }
  ssl_ctx_st* tls() const { return tls_; }
  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return connections_; }

 private:
  struct worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void accept_loop();
  void reap(bool all);

  std::function<void(int, std::size_t)> serve_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  ssl_ctx_st* tls_ = nullptr;
  std::atomic<std::size_t> connections_{0};
  std::mutex workers_mutex_;
  std::vector<worker> workers_;
  std::thread acceptor_;
  bool stopped_ = false;
};

}  // namespace testing_support::sockets
