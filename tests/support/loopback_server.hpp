// The service's own HTTP server in the test process: one handler served on 127.0.0.1 (a free port)
// by an event loop on a thread of its own, for tests that drive a handler over real connections.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "server/server.hpp"

namespace testing_support {

class loopback_server {
 public:
  loopback_server() = default;
  ~loopback_server() { stop(); }
  loopback_server(const loopback_server&) = delete;
  loopback_server& operator=(const loopback_server&) = delete;

  // The event loop the server runs on; what a handler builds on it (its outbound clients) must
  // be gone before this object is.
  boost::asio::io_context& io() { return io_; }
  // Listens and starts serving `handler`, which must outlive stop(); false (see error()) when
  // nothing could listen.
  bool start(httpd::handler& handler, httpd::limits limits = {});
  // Stops the event loop and joins its thread; later calls do nothing.
  void stop();

  bool listening() const { return acceptor_ != nullptr; }
  std::uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  boost::asio::io_context io_{1};
  std::unique_ptr<io::listener> acceptor_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace testing_support
