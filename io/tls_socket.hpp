// TLS over a socket of the I/O unit. The engine reads and writes through a BIO of ours that
// goes by the socket's readiness: a read after one that came up short answers "retry" at once,
// with no system call, and the coroutine then waits for the socket's next event. Asio's TLS
// stream instead feeds the engine through a memory BIO pair and keeps a record-sized buffer each
// way for the life of the connection (about 68 KiB), which is most of what a stream waiting
// minutes for audio would hold. Here the engine's own record buffers are released whenever they
// are empty, so a waiting connection holds the engine's state and nothing more.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "io/socket.hpp"

namespace io {

class tls_socket {
 public:
  // Takes over `s`, a connected socket of `l`, with the settings of `ctx` (its trusted roots
  // verify the peer); handshake() checks the peer's identity.
  tls_socket(loop& l, std::unique_ptr<socket> s, SSL_CTX* ctx);
  ~tls_socket();
  tls_socket(const tls_socket&) = delete;
  tls_socket& operator=(const tls_socket&) = delete;

  socket& next_layer() { return *socket_; }
  SSL* native_handle() { return ssl_; }

  // Offers `alpn` (wire form), names the server for SNI unless it is an IP address, and checks
  // the certificate against `hostname` (a DNS name or an IP address, a zone allowed). timed_out
  // at `until`.
  net::awaitable<error_code> handshake(const std::string& hostname, std::string_view alpn, time_point until);
  // Reads what is there, or waits for the peer until `until` (timed_out). A close_notify from
  // the peer is net::error::eof; a close without one is stream_truncated.
  net::awaitable<std::pair<error_code, std::size_t>> read_some(std::span<std::byte> into, time_point until);
  // Sends all of `b`; each wait for room ends at `until` (timed_out).
  net::awaitable<error_code> write(net::const_buffer b, time_point until);

  // Bytes already taken off the socket and not yet read: a read returns without the socket
  // becoming readable again.
  bool holds_input() const;
  // The waits on the socket end with operation_aborted.
  void cancel() { socket_->cancel(); }

 private:
  struct bio_methods;
  enum class want { nothing, read, write };

  // Sets the name or address the peer's certificate must carry; false when it cannot be set.
  bool expect_identity(const std::string& hostname);
  // What an engine call that did not succeed means: an error, or the readiness to wait for.
  error_code outcome(int ret, want& w);
  // Waits for the readiness `w` on behalf of a reader (`reading`) or a writer.
  net::awaitable<error_code> wait(want w, bool reading, time_point until);
  net::awaitable<error_code> settle_room();

  loop& loop_;
  std::unique_ptr<socket> socket_;
  SSL* ssl_ = nullptr;
  error_code io_error_;     // the socket's error, as the BIO last met it
  bool ended_ = false;      // the BIO met the end of the stream
  bool waited_room_ = false;  // a write waited for room: EPOLLOUT is registered
};

}  // namespace io
