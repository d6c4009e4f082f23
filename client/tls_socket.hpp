// TLS on a connection's own socket. OpenSSL reads and writes the descriptor itself; the event
// loop is asked only whether the socket is ready. Asio's TLS stream instead feeds the engine
// through a memory BIO pair and keeps a record-sized buffer each way for the life of the
// connection (about 68 KiB), which is most of what a stream waiting minutes for audio would hold.
// Here the engine's own record buffers are released whenever they are empty, so a waiting
// connection holds the engine's state and nothing more.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/wait_deadline.hpp"

namespace outbound {

namespace net = boost::asio;
namespace beast = boost::beast;
using error_code = boost::system::error_code;
using clock = std::chrono::steady_clock;
using http1::wait_deadline;

class tls_socket {
 public:
  // Takes over a connected stream; the peer is verified against `ctx`'s trusted roots and, by
  // handshake(), against `hostname` (a DNS name or an IP address).
  tls_socket(beast::tcp_stream&& tcp, net::ssl::context& ctx);
  ~tls_socket();
  tls_socket(const tls_socket&) = delete;
  tls_socket& operator=(const tls_socket&) = delete;

  beast::tcp_stream& next_layer() { return tcp_; }
  SSL* native_handle() { return ssl_; }

  // Offers `alpn` (wire form), names the server for SNI unless it is an IP address, and checks
  // the certificate against `hostname`.
  net::awaitable<error_code> handshake(const std::string& hostname, std::string_view alpn,
                                       std::optional<clock::time_point> deadline);
  // Reads what is there, or waits for the peer until `deadline` (beast::error::timeout after it).
  // A close_notify from the peer is net::error::eof; a close without one is stream_truncated.
  net::awaitable<std::pair<error_code, std::size_t>> read_some(net::mutable_buffer b,
                                                              std::optional<clock::time_point> deadline);
  net::awaitable<error_code> write(net::const_buffer b, std::optional<clock::time_point> deadline);

  // Bytes already taken off the socket and not yet read: a read returns without the socket
  // becoming readable again.
  bool holds_input() const;

 private:
  // Sets the name or address the peer's certificate must carry; false when it cannot be set.
  bool expect_identity(const std::string& hostname);
  // Waits for the socket to become ready for `w` or for `deadline`, whichever comes first.
  net::awaitable<error_code> wait(net::socket_base::wait_type w, std::optional<clock::time_point> deadline);
  // What an engine call that did not succeed means: an error, or the readiness to wait for.
  error_code outcome(int ret, net::socket_base::wait_type& w);

  beast::tcp_stream tcp_;
  SSL* ssl_;
  // A connection may wait to read and to write at once (an HTTP/2 session's reader and writer):
  // each direction has its own limit.
  net::steady_timer read_timer_, write_timer_;
  wait_deadline read_limit_{read_timer_}, write_limit_{write_timer_};
};

}  // namespace outbound
