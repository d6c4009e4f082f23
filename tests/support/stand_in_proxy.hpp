// A forward proxy stand-in: lets a test send the service's lookups of platform host names, which
// resolve nowhere here, to local stand-ins, and records what the service said to its proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/stand_in_server.hpp"

namespace testing_support {

struct endpoint {
  std::string host = "127.0.0.1";  // IP literal
  std::uint16_t port = 0;
};

struct proxy_options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0 picks a free port
  // Target authority as the client names it, "host:port", to the local endpoint that stands in for
  // it. Absolute-form requests without a port are looked up with ":80" added.
  std::map<std::string, endpoint> routes{};
  // Answers absolute-form requests whose authority has no route; without it they get 502.
  request_handler fallback{};
};

// Every request the client sends to the proxy is recorded with its raw head (including any
// Proxy-Authorization), then:
// - absolute-form ("GET http://host:port/path HTTP/1.1") with a route: sent on to the endpoint over
//   a fresh connection in origin form, its head otherwise byte for byte minus Proxy-Authorization and
//   Proxy-Connection, and the reply streamed back as it arrives; the client connection stays usable;
// - "CONNECT host:port" with a route: answered "HTTP/1.1 200 Connection established" (and whatever
//   set_after_established gave) and tunnelled byte for byte to the endpoint until both sides have
//   closed;
// - anything without a route: 502 and close (absolute-form: the fallback, when there is one).
class stand_in_proxy {
 public:
  static std::unique_ptr<stand_in_proxy> start(proxy_options options, std::string* error = nullptr);
  ~stand_in_proxy();
  stand_in_proxy(const stand_in_proxy&) = delete;
  stand_in_proxy& operator=(const stand_in_proxy&) = delete;

  std::uint16_t port() const { return server_->port(); }
  // "http://127.0.0.1:port", ready for the proxy environment variables.
  std::string url() const { return "http://" + server_->authority(); }

  void set_route(const std::string& authority, endpoint to);
  // Bytes written behind the head of every later CONNECT's 200 reply, in the same write and before
  // any byte of the tunnel: what a proxy that speaks out of turn sends.
  void set_after_established(std::string bytes);
  std::vector<recorded_request> requests() const { return server_->requests(); }
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    return server_->wait_for_requests(n, timeout);
  }

 private:
  explicit stand_in_proxy(proxy_options options);
  std::optional<endpoint> route(const std::string& authority) const;
  handler_result handle(const recorded_request& request, wire_channel& client) const;
  handler_result tunnel(const recorded_request& request, wire_channel& client) const;

  mutable std::mutex routes_mutex_;  // guards the routes and after_established_
  proxy_options options_;
  std::string after_established_;
  // Last, so its threads are joined before the routes they read go away.
  std::unique_ptr<stand_in_server> server_;
};

}  // namespace testing_support
