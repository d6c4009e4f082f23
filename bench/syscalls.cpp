/*
 * Runs strace against a set of live processes and turns its summary table into call counts. The
 * constructor starts strace and polls its log until the processes are reported attached; finish()
 * interrupts it, waits for it to exit and parses the summary, which describe() then renders per
 * unit of work. strace_ keeps the child's pid until finish() puts it back to -1, so the destructor
 * stops strace only when finish() was not called. An error recorded while attaching makes finish()
 * return nothing.
 */
#include "syscalls.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "system.hpp"

namespace bench {

namespace {
constexpr auto attach_limit = std::chrono::seconds(5);
constexpr auto detach_limit = std::chrono::seconds(10);

// strace -c's table: "% time  seconds  usecs/call  calls  [errors]  syscall", then a total line.
std::optional<syscall_counts> parse_summary(const std::string& text) {
  syscall_counts out;
  std::istringstream in(text);
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::vector<std::string> words;
    for (std::string w; f >> w;) words.push_back(w);
    // Headings and dashed rules fail the digits-and-dots test. A row has five words, or six when
    // the call had errors; the count is the fourth and the name the last either way: "12.50
    // 0.000100 5 20 3 read" gives 20 for read.
    if (words.size() < 5 || words[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    std::uint64_t calls = std::strtoull(words[3].c_str(), nullptr, 10);
    const std::string& name = words.back();
    if (name == "total") {
      out.total = calls;
      any = true;
    } else {
      out.by_call.emplace_back(name, calls);
    }
  }
  if (!any) return std::nullopt;
  // describe() takes entries from the front, so this order is what makes its short list the
  // busiest calls.
  std::sort(out.by_call.begin(), out.by_call.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}
}  // namespace

syscall_trace::syscall_trace(const std::vector<pid_t>& pids, const std::string& dir, const std::string& name)
    : summary_(dir + "/strace-" + name + ".txt"), log_(dir + "/strace-" + name + ".log") {
  child_command cmd;
  // The summary goes to its own file through -o, which leaves the log for the attach messages
  // polled below.
  cmd.argv = {"/usr/bin/strace", "-f", "-c", "-o", summary_};
  for (pid_t p : pids) {
    cmd.argv.push_back("-p");
    cmd.argv.push_back(std::to_string(p));
  }
  cmd.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  cmd.log_path = log_;
  cmd.cpu = 0;  // beside the load, away from the proxies' CPU
  strace_ = start_child(cmd);
  if (strace_ < 0) {
    error_ = "strace did not start";
    return;
  }
  // strace reports each attached process on its log; the run starts once all of them are.
  auto deadline = std::chrono::steady_clock::now() + attach_limit;
  for (;;) {
    std::string log = read_file(log_);
    std::size_t attached = 0;
    for (std::size_t at = log.find("attached"); at != std::string::npos; at = log.find("attached", at + 1)) ++attached;
    if (attached >= pids.size()) break;
    if (!child_running(strace_) || std::chrono::steady_clock::now() >= deadline) {
      error_ = "strace could not attach: " + tail_lines(log, 3);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

syscall_trace::~syscall_trace() {
  if (strace_ > 0) stop_child(strace_, detach_limit);
}

std::optional<syscall_counts> syscall_trace::finish() {
  if (strace_ < 0) return std::nullopt;
  // SIGINT makes strace detach and write its summary.
  ::kill(strace_, SIGINT);
  auto deadline = std::chrono::steady_clock::now() + detach_limit;
  int status = 0;
  while (::waitpid(strace_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      stop_child(strace_, std::chrono::milliseconds(100));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // From here the destructor has nothing to stop, and a second finish() returns nullopt at once.
  strace_ = -1;
  // Tested only after strace has been collected, so a failed attach still ends the child.
  if (!error_.empty()) return std::nullopt;
  auto counts = parse_summary(read_file(summary_));
  if (!counts) error_ = "no strace summary: " + tail_lines(read_file(log_), 3);
  return counts;
}

std::string describe(const syscall_counts& c, double units, std::size_t shown) {
  std::string out;
  char part[64];
  for (std::size_t i = 0; i < c.by_call.size() && i < shown; ++i) {
    // Dividing by units gives a rate: 400 calls over 100 units print as "4.0".
    std::snprintf(part, sizeof part, "%s%s %.1f", i ? ", " : "", c.by_call[i].first.c_str(),
                  static_cast<double>(c.by_call[i].second) / units);
    out += part;
  }
  return out;
}

}  // namespace bench
