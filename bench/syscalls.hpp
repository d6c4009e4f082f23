// System calls of a proxy over a short run, counted by strace attached to its processes. Kept out
// of the timed rounds: tracing slows every call it counts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct syscall_counts {
  std::uint64_t total = 0;
  std::vector<std::pair<std::string, std::uint64_t>> by_call;  // most frequent first
};

class syscall_trace {
 public:
  // Attaches to every thread of `pids`, writing strace's summary under `dir`. Empty `error` once
  // every process is attached.
  syscall_trace(const std::vector<pid_t>& pids, const std::string& dir, const std::string& name);
  ~syscall_trace();
  syscall_trace(const syscall_trace&) = delete;
  syscall_trace& operator=(const syscall_trace&) = delete;

  // Detaches and reads the summary; nullopt when tracing failed (error() says why).
  std::optional<syscall_counts> finish();
  const std::string& error() const { return error_; }

 private:
  pid_t strace_ = -1;
  std::string summary_, log_, error_;
};

// "epoll_wait 4.0, recvfrom 1.0, ..." for the calls that make up most of `c`, per `unit`.
std::string describe(const syscall_counts& c, double units, std::size_t shown = 6);

}  // namespace bench
