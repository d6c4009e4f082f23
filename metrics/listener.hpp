// The listener that shows the figures: GET /metrics answers the text format, any other path
// 404. It shares the event loop with the rest of the process, holds a few connections at a time
// (more wait in the kernel's backlog), and gives each one a time limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace metrics {

namespace net = boost::asio;
using error_code = boost::system::error_code;
using stream_protocol = net::generic::stream_protocol;

// Where the figures are shown: a TCP address, or a socket file (`path` set).
struct listen_address {
  stream_protocol::endpoint endpoint;
  std::string path;  // the socket file's, for "unix:PATH"
  std::string text;  // as the log names it
};

// "A.B.C.D:PORT", "[IPv6]:PORT" (address literals only, port 1 to 65535) or "unix:PATH" with an
// absolute PATH short enough for a socket address; nullopt for anything else.
std::optional<listen_address> parse_listen_address(std::string_view v);

struct listener_limits {
  std::size_t max_connections = 4;
  std::chrono::milliseconds connection_time{10'000};  // from accept to the reply's last byte
  std::size_t max_request_head = 8 * 1024;
};

class exposition_listener {
 public:
  // Binds and listens at `where`. A socket file left there by an earlier process is replaced;
  // any other file there, or a socket something still listens on, is an error. A socket file is
  // open to every user (mode 0666), like a loopback port: its folder limits who reaches it.
  static std::unique_ptr<exposition_listener> open(net::io_context& io, const listen_address& where,
                                                   std::function<std::string()> page, error_code& ec,
                                                   listener_limits lim = {});
  ~exposition_listener();

  // Accepts until the listener fails or is closed.
  net::awaitable<void> run();

  struct state;

 private:
  explicit exposition_listener(std::shared_ptr<state> s) : s_(std::move(s)) {}
  std::shared_ptr<state> s_;
};

}  // namespace metrics
