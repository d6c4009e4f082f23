/*
 * Starts programs as child processes, notices when they end and stops them newest first. start()
 * appends each child to live_, so the list is in start order, and reap(), take_newest() and
 * stop_all() remove entries from it. No lock guards live_ here, so these calls must not overlap.
 * The free functions build a child's environment, probe a port and turn wait statuses into text.
 */
#include "demo/box/children.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

extern char** environ;

namespace demo_box {

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

// Empty while the child still runs; otherwise the raw wait status, which describe_status can turn
// into words.
std::optional<int> reap_now(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return status;
  if (r < 0 && errno == ECHILD) return 0;  // already reaped elsewhere
  return std::nullopt;
}

std::optional<entry_taken> children::take_newest() {
  if (live_.empty()) return std::nullopt;
  entry e = live_.back();
  // The process may still be running: from here on the caller must stop and reap it, as stop_all()
  // no longer sees it.
  live_.pop_back();
  return entry_taken{e.name, e.pid};
}

pid_t children::start(const child_spec& spec) {
  // Filled before the fork so the child allocates nothing: a heap lock held by another thread
  // would stay locked in the copy. The pointers refer to spec's strings. execve searches no PATH,
  // so argv[0] must be a path.
  std::vector<char*> argv, envp;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The box may die without stopping its children: they go with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl ran, no death signal will come; the changed parent pid
    // reveals it.
    if (::getppid() != parent) ::_exit(127);
    // The box's signal handling must not carry over.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // execve itself resets caught signals, but ignored ones would stay ignored.
    for (int s : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE}) ::signal(s, SIG_DFL);
    // A process group of its own: Ctrl-C in the terminal reaches the box alone, which then stops
    // the programs in order.
    ::setpgid(0, 0);
    if (spec.stderr_fd >= 0) ::dup2(spec.stderr_fd, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // A program that could not be executed is listed too, and reap() later reports it as exited with
  // status 127.
  live_.push_back({spec.name, pid});
  return pid;
}

bool children::running(pid_t pid) const {
  return std::any_of(live_.begin(), live_.end(), [&](const entry& e) { return e.pid == pid; });
}

std::optional<exited> children::reap() {
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    int status = 0;
    // Asks for listed pids only, so children handed out by take_newest() are left to their new
    // owner. One call returns at most one child: repeat it until it is empty.
    if (::waitpid(it->pid, &status, WNOHANG) == it->pid) {
      exited e{it->name, it->pid, describe_status(status)};
      live_.erase(it);
      return e;
    }
  }
  return std::nullopt;
}

std::vector<exited> children::stop_all(std::chrono::milliseconds bound) {
  std::vector<exited> out;
  while (!live_.empty()) {
    entry c = live_.back();
    live_.pop_back();
    ::kill(c.pid, SIGTERM);
    // Each child gets the full bound: three stubborn ones with 2 s each take about 6 s. A bound of
    // zero goes from SIGTERM straight to SIGKILL.
    auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
      pid_t r = ::waitpid(c.pid, &status, WNOHANG);
      if (r == c.pid || (r < 0 && errno == ECHILD)) gone = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
    }
    out.push_back({c.name, c.pid, describe_status(status)});
  }
  return out;
}

std::vector<std::string> environment_without(const std::vector<std::string>& drop,
                                             const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    bool overridden = std::any_of(extra.begin(), extra.end(),
                                  [&](const std::string& x) { return x.substr(0, x.find('=')) == name; });
    // Names are compared whole, so dropping "HTTP" keeps "HTTP_PROXY". An entry in `extra` is
    // added even if `drop` names it.
    if (!overridden && std::find(drop.begin(), drop.end(), name) == drop.end()) out.push_back(kv);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

bool try_connect(const std::string& addr, unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // Takes a dotted IPv4 address only; a host name fails to parse and gives false. The connect
  // blocks until it is answered or the kernel gives up.
  bool ok = ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) == 1 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

}  // namespace demo_box
