/*
 * Moves the calling process into a network namespace of its own and sets up the loopback interface
 * there with the given addresses. A failure comes back as text and nothing is undone, so the
 * process may already have moved when the caller sees an error. Programs started afterwards
 * inherit the namespace.
 */
#include "demo/box/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace demo_box {

namespace {

bool write_file(const char* path, std::string_view text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The kernel takes an id map in a single write, so a short write counts as failure and is not
  // continued.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// `ip` lives in /usr/sbin, which an ordinary user's PATH often lacks.
std::string find_ip() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return "ip";
}

}  // namespace

bool run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> enter_private_network(const std::vector<std::string>& loopback_cidrs) {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  } else {
    // Read before unshare, because in the new user namespace the ids are unmapped until the maps
    // are written. Uid 1000 gives "0 1000 1": id 0 inside is 1000 outside, for a range of one.
    // setgroups has to be denied first, or the kernel refuses an unprivileged gid_map.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET): ") + std::strerror(errno);
    // Root inside the new user namespace, mapped to the caller outside it.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return std::string("writing the user namespace's id maps: ") + std::strerror(errno);
  }
  const std::string ip = find_ip();
  // A new network namespace starts with lo down.
  if (!run_quietly({ip, "link", "set", "lo", "up"})) return "`" + ip + " link set lo up` failed";
  for (const auto& cidr : loopback_cidrs)
    if (!run_quietly({ip, "addr", "add", cidr, "dev", "lo"})) return "`" + ip + " addr add " + cidr + " dev lo` failed";
  return std::nullopt;
}

}  // namespace demo_box
