#include "metrics/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace metrics {

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

double cpu_seconds() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// The second field of /proc/self/statm is the resident set, in pages.
double resident_bytes() {
  std::istringstream statm(read_file("/proc/self/statm"));
  unsigned long long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Entries of /proc/self/fd, less the one that reads them.
double open_descriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  double n = 0;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    int fd = -1;
    std::string_view name = e->d_name;
    auto r = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (r.ec == std::errc() && r.ptr == name.data() + name.size() && fd != own) ++n;
  }
  ::closedir(d);
  return n;
}

double descriptor_limit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<double>(l.rlim_cur);
}

}  // namespace

std::optional<double> process_start_time(std::string_view stat) {
  // The command name, in parentheses, may hold spaces and parentheses itself: fields are
  // counted from the last ')', which ends it. Start time is field 22; the state (field 3) is
  // the first after it.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream fields{std::string(stat.substr(close + 1))};
  std::string field;
  for (int i = 3; i < 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  timespec real{}, boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
    return std::nullopt;
  double since_boot = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return seconds(real) - (seconds(boot) - since_boot);
}

void add_process_figures(registry& r) {
  r.add_read("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", kind::counter,
             cpu_seconds);
  r.add_read("process_resident_memory_bytes", "Resident memory size in bytes.", kind::gauge, resident_bytes);
  r.add_read("process_open_fds", "Number of open file descriptors.", kind::gauge, open_descriptors);
  r.add_read("process_max_fds", "Maximum number of open file descriptors.", kind::gauge, descriptor_limit);
  // Fixed for the life of the process: worked out once, so that it does not wander with the clocks.
  double started = process_start_time(read_file("/proc/self/stat")).value_or(0);
  r.add_read("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", kind::gauge,
             [started] { return started; });
}

}  // namespace metrics
