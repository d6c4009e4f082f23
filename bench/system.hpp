#pragma once
// The operating-system side of the benchmark: CPU pinning, child processes, and the per-process
// CPU figures read from /proc. Its network namespace, the memory figures and the wait for a
// listener are the tests' own (tests/support).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

std::optional<std::string> pin_to_cpu(int cpu);  // the calling thread, inherited by children
void raise_open_file_limit();

struct child_command {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string log_path;  // standard output and error
  int cpu = 1;
};

// Forks and execs; the child is pinned to its CPU and dies with the harness. -1 on failure.
pid_t start_child(const child_command& cmd);
bool child_running(pid_t pid);
// SIGTERM, then SIGKILL after `grace`; reaps the child. True when SIGTERM was enough.
bool stop_child(pid_t pid, std::chrono::milliseconds grace);
// Processes whose parent is `pid` (nginx's worker under its master).
std::vector<pid_t> children_of(pid_t pid);

// utime+stime in nanoseconds, or -1 when the process is gone.
std::int64_t cpu_time_ns(pid_t pid);

// Time one CPU spent running tasks (user, nice, system), serving interrupts (irq, softirq) and
// stolen by the hypervisor, from /proc/stat, in nanoseconds.
struct cpu_usage {
  std::int64_t task_ns = 0;
  std::int64_t irq_ns = 0;
  std::int64_t steal_ns = 0;
};
cpu_usage read_cpu_usage(int cpu);

std::string read_file(const std::string& path);
std::string tail_lines(const std::string& text, std::size_t lines);

}  // namespace bench
