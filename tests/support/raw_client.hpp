// Blocking test client that speaks raw bytes, so tests see exactly what goes over the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

using namespace std::chrono_literals;

struct raw_reply {
  std::string status_line;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string head;                                 // status line through the empty line
  std::string body;
  std::string trailers;  // trailer lines of a chunked body, each ending in CR LF
  int status() const;
  std::optional<std::string> header(const std::string& name) const;  // case-sensitive name
};

class raw_connection {
 public:
  // Connects to host:port (IPv4 or IPv6 literal); every wait is bounded by `timeout`.
  raw_connection(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout = 5000ms);
  ~raw_connection();
  raw_connection(const raw_connection&) = delete;
  raw_connection& operator=(const raw_connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads one reply (interim replies included as their own reply); nullopt on close, time-out or
  // a reply whose framing is broken.
  std::optional<raw_reply> read_reply(bool head_request = false);
  // Reads until the peer closes or the timeout passes; returns what arrived.
  std::string read_until_close();
  // True when the peer closed (EOF or reset) within the timeout without sending more bytes.
  bool closed_within(std::chrono::milliseconds limit);
  // Bytes available without waiting longer than `limit`.
  std::string read_some(std::chrono::milliseconds limit);
  void shutdown_write();
  void close();
  // Abortive close (SO_LINGER {1, 0}): the peer sees a reset instead of an orderly end.
  void reset();

 private:
  bool fill(std::chrono::milliseconds limit);
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;
  bool eof_ = false;
};

// Waits until something accepts connections on host:port, up to `limit`.
bool wait_for_listener(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace testing_support
