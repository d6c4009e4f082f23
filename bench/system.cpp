/*
 * Wraps the Linux calls the benchmark needs to place, start, stop and measure processes.
 * start_child() prepares everything in the parent, forks, and leaves the child to exec_child(),
 * which sets up its CPU, descriptors and signals before the exec. The figures come from /proc
 * through read_file(), with stat_fields() splitting the per-process line for children_of() and
 * cpu_time_ns(). Failures are reported by value, as an empty result, -1 or false, rather than by
 * exceptions of its own.
 */
#include "system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace bench {

namespace {

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The fields after the command name in /proc/PID/stat; empty when the process is gone.
std::vector<std::string> stat_fields(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold spaces and parentheses, so the split starts after the last
  // one. Counting from there, index 0 is the state, 1 the parent pid, 11 utime and 12 stime.
  auto close = s.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream in(s.substr(close + 1));
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// The pointers refer into the strings of v, which must stay alive and unchanged until the exec.
// execve needs the closing null.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

[[noreturn]] void exec_child(const child_command& cmd, pid_t parent, char** argv, char** envp) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal would ever arrive; a changed
  // parent pid reveals that case.
  if (::getppid() != parent) ::_exit(127);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cmd.cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
  // Close-on-exec applies to these two descriptors only. The copies dup2 makes on 0, 1 and 2 do
  // not inherit the flag and stay open in the new program.
  int log = ::open(cmd.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || null < 0) ::_exit(127);
  ::dup2(null, STDIN_FILENO);
  ::dup2(log, STDOUT_FILENO);
  ::dup2(log, STDERR_FILENO);
  // The harness ignores SIGPIPE; the programs it measures must start with the usual default.
  ::signal(SIGPIPE, SIG_DFL);
  // A blocked-signal mask survives execve, so it is emptied here; otherwise the program could
  // start with SIGTERM or SIGINT blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace

std::optional<std::string> pin_to_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) return os_error("sched_setaffinity");
  return std::nullopt;
}

void raise_open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

pid_t start_child(const child_command& cmd) {
  // Argument arrays are built before the fork so the child need not allocate memory: in a threaded
  // process another thread may hold a lock at that moment.
  std::vector<std::string> args = cmd.argv;
  std::vector<std::string> env = cmd.env;
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(env);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) exec_child(cmd, parent, argv.data(), envp.data());
  return pid;
}

bool child_running(pid_t pid) {
  int status = 0;
  // A child that has exited is reaped by this very call and its status dropped. A pid that is not
  // a child also gives false.
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

bool stop_child(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return true;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A negative result means there is no such child left to wait for, which counts as stopped.
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return false;
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long p = std::strtol(e->d_name, &end, 10);
    // Skips the entries of /proc that are not processes: a name must be a positive number to its
    // last character.
    if (p <= 0 || *end != '\0') continue;
    auto f = stat_fields(static_cast<pid_t>(p));
    if (f.size() > 1 && std::atol(f[1].c_str()) == pid) out.push_back(static_cast<pid_t>(p));
  }
  ::closedir(d);
  return out;
}

std::int64_t cpu_time_ns(pid_t pid) {
  // The process CPU clock is the counter /proc/PID/stat reports as utime+stime, without the
  // 10 ms tick rounding, which would swamp the workloads where a proxy works only milliseconds.
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &ts) == 0)
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  // Fallback when the clock cannot be read. At 100 ticks a second, 5 ticks become 50,000,000 ns.
  auto f = stat_fields(pid);
  if (f.size() < 13) return -1;
  std::int64_t ticks = std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
  return ticks * (1'000'000'000 / ::sysconf(_SC_CLK_TCK));
}

cpu_usage read_cpu_usage(int cpu) {
  std::istringstream in(read_file("/proc/stat"));
  std::string want = "cpu" + std::to_string(cpu);
  const std::int64_t tick_ns = 1'000'000'000 / ::sysconf(_SC_CLK_TCK);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string name;
    // Columns absent from the line stay zero. idle and iowait are read only to reach the columns
    // behind them.
    std::int64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    f >> name >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    // The whole name is compared, so "cpu1" matches neither the "cpu" sum line nor "cpu10".
    if (name == want) return {(user + nice + system) * tick_ns, (irq + softirq) * tick_ns, steal * tick_ns};
  }
  // An unknown CPU gives all zeros, the same as one that has done no work.
  return {};
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // Reads to the end of the stream instead of asking for a size, since /proc files report a size
  // of zero. A file that cannot be opened yields an empty string.
  ss << in.rdbuf();
  return ss.str();
}

std::string tail_lines(const std::string& text, std::size_t lines) {
  std::size_t start = text.size();
  // The final newline ends the last line and does not count as another. For "a\nb\nc\n" and two
  // lines, start moves from 5 to 3 to 1, then past that newline, leaving "b\nc\n".
  if (start > 0 && text[start - 1] == '\n') --start;
  for (std::size_t n = 0; n < lines && start > 0; ++n) {
    auto nl = text.rfind('\n', start - 1);
    start = nl == std::string::npos ? 0 : nl;
  }
  if (start < text.size() && text[start] == '\n') ++start;
  return text.substr(start);
}

}  // namespace bench
