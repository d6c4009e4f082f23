// Runs the real service binary inside this test's own network namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace e2e {

using namespace std::chrono_literals;

class service_process {
 public:
  // Starts the service with the test's environment minus the variables the service reads,
  // plus `env`. Standard error goes to a file read by log().
  // `fd_limits`, when set, are the soft and the hard limit on the service's descriptors.
  struct descriptor_limits {
    std::uint64_t soft, hard;
  };
  // A socket handed over the way a service manager does: on descriptor 3, with LISTEN_FDS=1 and
  // LISTEN_PID naming the service's process, or another process when `for_this_process` is false.
  struct handover {
    int fd;
    bool for_this_process = true;
  };
  explicit service_process(const std::map<std::string, std::string>& env,
                           std::optional<descriptor_limits> fd_limits = std::nullopt,
                           std::optional<handover> listener = std::nullopt);
  ~service_process();
  service_process(const service_process&) = delete;
  service_process& operator=(const service_process&) = delete;

  bool wait_listening(std::chrono::milliseconds limit = 10s) const;
  // Exit status once the process has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s);
  std::string log() const;
  // Log lines holding `needle`, waiting up to `limit` for at least `at_least` of them.
  std::vector<std::string> log_lines(const std::string& needle, std::size_t at_least = 0,
                                     std::chrono::milliseconds limit = 3s) const;
  pid_t pid() const { return pid_; }
  // Sends `signal` to the service (only to the process this object started).
  void send_signal(int signal) const;

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  std::optional<int> status_;
};

// The service manager's notification socket (NOTIFY_SOCKET): a datagram socket in a fresh
// directory of its own, removed with it.
class notify_socket {
 public:
  notify_socket();
  ~notify_socket();
  notify_socket(const notify_socket&) = delete;
  notify_socket& operator=(const notify_socket&) = delete;
  const std::string& path() const { return path_; }
  // The next message within `limit`, or nullopt.
  std::optional<std::string> next(std::chrono::milliseconds limit);
  // Waits up to `limit` for a message holding the line `line` ("READY=1"); others are skipped.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit);

 private:
  testing_support::temp_dir dir_{"speech-e2e-notify"};
  int fd_ = -1;
  std::string path_;
};

// A TCP socket bound to `port` on every address (IPv4 and IPv6) and listening, as a service
// manager holds it; -1 on failure.
int listen_everywhere(std::uint16_t port, int backlog = 4096);
// Connections in a listening socket's accept queue (made, not yet accepted by anyone).
std::optional<unsigned> accept_queue_length(int listener);

}  // namespace e2e
