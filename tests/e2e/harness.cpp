/*
 * Runs the service binary as a child process for the end-to-end tests and watches it from outside.
 * The child gets a filtered copy of the test's environment, and its stderr goes to a temporary
 * file that the tests search for expected lines. A test usually starts the process, waits for port
 * 8080, sends requests and lets the destructor end the child and delete the log. Once a wait has
 * collected the exit status it is kept, and no more signals are sent to that pid. The socket
 * helpers cover start-up notifications, a listener handed to the service as descriptor 3, and the
 * number of connections waiting on a listener.
 */
#include "tests/e2e/harness.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/raw_client.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace e2e {

namespace {

// Inherited values of these variables are dropped, so the machine running the tests can't
// influence the service; a test that wants one passes it explicitly. Names are compared exactly,
// hence both spellings of the proxy variables.
bool read_by_service(const std::string& name) {
  static const char* names[] = {"ONDREL_BOX_DOMAIN", "HTTP_PROXY",          "http_proxy",
                                "HTTPS_PROXY",       "https_proxy",         "NO_PROXY",
                                "no_proxy",          "REQUEST_METHOD",      "SPEECH_BODY_TIMEOUT",
                                "SPEECH_SEND_TIMEOUT", "SPEECH_METRICS_LISTEN"};
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

// The program the service is started through, with its arguments, or none: the build's emulator
// when its tests run under one (a cross build's qemu-user, which the kernel does not know to
// start a foreign program with), or SPEECH_PROXY_LAUNCHER from the environment when set ("" for
// none). Words are separated by spaces; the first is a path.
std::vector<std::string> launcher() {
  const char* chosen = std::getenv("SPEECH_PROXY_LAUNCHER");
  std::istringstream words(chosen ? chosen : SPEECH_PROXY_LAUNCHER);
  std::vector<std::string> out;
  for (std::string word; words >> word;) out.push_back(word);
  return out;
}

}  // namespace

namespace {

// Writes `value` in decimal at `out` (room for 20 digits and the NUL); async-signal-safe, for the
// child between fork and exec.
void write_decimal(char* out, unsigned long value) {
  // Digits come out lowest first, so they are collected here and copied in reverse: 4711 is
  // gathered as 1, 1, 7, 4. The do loop makes zero come out as "0".
  char digits[21];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

}  // namespace

// Strings and pointer arrays are all built before the fork, because the child of a possibly
// multithreaded process may only make async-signal-safe calls until it execs. Exit code 126 means
// that setting up descriptors or limits failed, 127 that the exec failed or the parent was already
// gone.
service_process::service_process(const std::map<std::string, std::string>& env, std::optional<descriptor_limits> fd_limits,
                                 std::optional<handover> listener) {
  char path[] = "/tmp/speech-e2e-log-XXXXXX";
  int log_fd = ::mkstemp(path);
  log_path_ = path;
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    // Variables that the test sets itself are skipped too, so that no name appears twice.
    if (!read_by_service(name) && !env.count(name)) vars.push_back(kv);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  // LISTEN_PID gets the child's own pid, written after the fork into room kept here.
  std::size_t listen_pid = vars.size();
  if (listener) {
    // The 21 zeros reserve room for 20 digits and a NUL, to be overwritten in the child. The value
    // 1 names a process other than the child, for tests where the listener is addressed to someone
    // else.
    vars.push_back(listener->for_this_process ? "LISTEN_PID=" + std::string(21, '0') : "LISTEN_PID=1");
    vars.push_back("LISTEN_FDS=1");
  }
  // These pointers lead into the strings of vars, so nothing may be added to vars from here on.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> command = launcher();
  command.push_back(SPEECH_PROXY_BINARY);
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test that dies must not leave its service running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will ever come; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(log_fd, STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    if (listener) {
      // Under the LISTEN_FDS convention passed descriptors start at 3. dup2 clears close-on-exec
      // on its copy but does nothing when both numbers are equal, so in that case the flag is
      // cleared by hand.
      if (listener->fd == 3)
        ::fcntl(3, F_SETFD, 0);
      else if (::dup2(listener->fd, 3) != 3)
        ::_exit(126);
      // The offset 11 is the length of "LISTEN_PID=". The pid stays right through the exec, which
      // keeps the process id.
      if (listener->for_this_process) write_decimal(envp[listen_pid] + 11, static_cast<unsigned long>(::getpid()));
    }
    // Applied after the descriptors are in place, since a low limit could make the open and dup2
    // calls above fail.
    if (fd_limits) {
      rlimit fds{static_cast<rlim_t>(fd_limits->soft), static_cast<rlim_t>(fd_limits->hard)};
      if (::setrlimit(RLIMIT_NOFILE, &fds) != 0) ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
}

// Asks politely first and kills after five seconds. The second wait reaps the killed child so that
// no zombie remains. A child whose status is already known is left alone, as its pid may have been
// reused.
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

// Any listener on this port satisfies the check, so an earlier service must have ended before the
// next one starts.
bool service_process::wait_listening(std::chrono::milliseconds limit) const {
  return testing_support::wait_for_listener("127.0.0.1", 8080, limit);
}

// Returns the exit code, or 128 plus the signal number: 143 after SIGTERM, 137 after SIGKILL. The
// status is stored because waitpid can collect a child only once. An empty result means the child
// was still running at the limit.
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

// Rereads the whole log every 20 ms until enough lines match. At the limit it returns whatever it
// found, so callers must check the count themselves.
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

notify_socket::notify_socket() {
  if (dir_.path().empty()) return;
  path_ = (dir_.path() / "notify").string();
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  // When binding fails fd_ becomes -1, and next() then returns empty at once instead of waiting.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

notify_socket::~notify_socket() {
  if (fd_ >= 0) ::close(fd_);
}

// Each call takes one whole datagram, cut at 4096 bytes. An empty datagram gives an empty string,
// which differs from the empty optional for a timeout or error.
std::optional<std::string> notify_socket::next(std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Matches a complete line, not a part of one. Messages read along the way are dropped, so waits
// must follow the order in which the messages are sent. The remaining time is worked out anew for
// each message, keeping the total within the limit.
bool notify_socket::wait_for(const std::string& line, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto message = next(left);
    if (!message) return false;
    std::istringstream lines(*message);
    for (std::string l; std::getline(lines, l);)
      if (l == line) return true;
  }
}

// Turning IPV6_V6ONLY off lets one IPv6 socket accept IPv4 connections as well. The caller owns
// the returned descriptor, which is close-on-exec; -1 means failure.
int listen_everywhere(std::uint16_t port, int backlog) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int off = 0, on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// The same figure from the kernel's socket tables, where a listening socket's receive queue is
// its accept queue: for emulators that pass only the start of TCP_INFO through (qemu-user gives
// 4 bytes).
std::optional<unsigned> accept_queue_from_tables(int listener) {
  struct stat st {};
  if (::fstat(listener, &st) != 0) return std::nullopt;
  std::string inode = std::to_string(st.st_ino);
  for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, ino;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> ino)) continue;
      // The socket's inode identifies its row, and state 0A is the listening state.
      if (ino != inode || state != "0A") continue;
      auto colon = queues.find(':');
      if (colon == std::string::npos) return std::nullopt;
      // The column holds the send and receive queues in hexadecimal, so 00000000:0000000A gives
      // 10.
      return static_cast<unsigned>(std::stoul(queues.substr(colon + 1), nullptr, 16));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> accept_queue_length(int listener) {
  // For a listening socket the kernel reports its accept queue in tcpi_unacked.
  tcp_info info{};
  socklen_t len = sizeof info;
  // The kernel sets len to the bytes it filled in. A short answer would leave tcpi_unacked at zero
  // and look like an empty queue, so the field must be covered completely before it is used.
  if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked)
    return accept_queue_from_tables(listener);
  return info.tcpi_unacked;
}

}  // namespace e2e
