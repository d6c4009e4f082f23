#include "tests/e2e/harness.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/raw_client.hpp"

extern char** environ;

namespace e2e {

std::optional<std::string> enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  if (!ok) return std::string("bringing lo up: ") + std::strerror(errno);
  return std::nullopt;
}

bool add_loopback_address(const std::string& cidr) {
  std::string family = cidr.find(':') != std::string::npos ? "-6 " : "";
  std::string extra = family.empty() ? "" : " nodad";
  std::string cmd = "ip " + family + "addr replace " + cidr + " dev lo" + extra + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

namespace {

bool read_by_service(const std::string& name) {
  static const char* names[] = {"ONDREL_BOX_DOMAIN", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                "https_proxy",       "NO_PROXY",   "no_proxy",   "REQUEST_METHOD"};
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

}  // namespace

service_process::service_process(const std::map<std::string, std::string>& env, std::optional<descriptor_limits> fd_limits) {
  char path[] = "/tmp/speech-e2e-log-XXXXXX";
  int log_fd = ::mkstemp(path);
  log_path_ = path;
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    if (!read_by_service(name) && !env.count(name)) vars.push_back(kv);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string binary = SPEECH_PROXY_BINARY;
  char* argv[] = {binary.data(), nullptr};

  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that dies must not leave its service running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(log_fd, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    if (fd_limits) {
      rlimit fds{static_cast<rlim_t>(fd_limits->soft), static_cast<rlim_t>(fd_limits->hard)};
      if (::setrlimit(RLIMIT_NOFILE, &fds) != 0) ::_exit(126);
    }
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
}

service_process::~service_process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGTERM);
    if (!wait_exit(5s)) {
      ::kill(pid_, SIGKILL);
      wait_exit(5s);
    }
  }
  ::unlink(log_path_.c_str());
}

void service_process::send_signal(int signal) const {
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

bool service_process::wait_listening(std::chrono::milliseconds limit) const {
  return testing_support::wait_for_listener("127.0.0.1", 8080, limit);
}

std::optional<int> service_process::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

std::string service_process::log() const {
  std::ifstream in(log_path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> service_process::log_lines(const std::string& needle, std::size_t at_least,
                                                    std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    if (out.size() >= at_least || std::chrono::steady_clock::now() >= deadline) return out;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace e2e
