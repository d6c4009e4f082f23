/*
 * Moves the caller into a new network namespace with its own loopback, then adds the requested
 * addresses and writes the requested settings. Unless the caller is root, a user namespace can be
 * made along with it to gain the rights for this. Call it before starting threads: unshare refuses
 * a new user namespace in a multithreaded process, and existing threads would stay in the old
 * network.
 */
#include "tests/support/netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace testing_support {

namespace {

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_text(const char* path, std::string_view text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The text has to go out in a single write, since the kernel accepts a process's id map only
  // once.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Root inside a new user namespace, mapped to the caller outside it, so that the network
// namespace made next may be configured.
std::optional<std::string> enter_user_namespace() {
  // Both ids are read before unshare, because inside the new namespace they show as the overflow
  // id until the maps are written. Uid 1000 gives the map "0 1000 1": one id, 0 inside and 1000
  // outside.
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return os_error("unshare(CLONE_NEWUSER|CLONE_NEWNET)");
  // setgroups must be denied first, or the kernel refuses gid_map from an unprivileged process.
  if (!write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return os_error("writing the user namespace's id maps");
  return std::nullopt;
}

std::optional<std::string> bring_loopback_up() {
  // The socket carries no traffic; it only gives ioctl a handle on the namespace it was created
  // in, so this must run after unshare.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first so that setting IFF_UP keeps the others.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  std::optional<std::string> err;
  // The message is built before close, which could change errno.
  if (!ok) err = os_error("bringing lo up");
  ::close(fd);
  return err;
}

// `ip` lives in /usr/sbin, which an ordinary user's PATH often lacks.
std::string find_ip() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  return "ip";
}

// Runs a program by fork and exec (no shell) with its output silenced and waits for it; true on exit 0.
bool run_quietly(const std::vector<std::string>& argv) {
  // Built before the fork so that the child has nothing to allocate. The pointers refer to argv's
  // strings, and the null ends the list for execvp.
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
  // A signal can interrupt the wait, in which case it is simply repeated.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<std::string> enter_private_network(const private_network& network) {
  if (network.user_namespace_unless_root && ::geteuid() != 0) {
    if (auto err = enter_user_namespace()) return err;
  } else if (::unshare(CLONE_NEWNET) != 0) {
    return os_error("unshare(CLONE_NEWNET)");
  }
  if (auto err = bring_loopback_up()) return err;
  for (const auto& cidr : network.loopback_addresses)
    if (!add_loopback_address(cidr)) return "cannot add " + cidr + " to the loopback";
  for (const auto& [path, value] : network.settings) write_text(path.c_str(), value);
  return std::nullopt;
}

bool add_loopback_address(const std::string& cidr) {
  bool v6 = cidr.find(':') != std::string::npos;
  std::vector<std::string> argv{find_ip()};
  if (v6) argv.emplace_back("-6");
  // "replace" also succeeds when the address is already there, so a repeated call does no harm.
  argv.insert(argv.end(), {"addr", "replace", cidr, "dev", "lo"});
  if (v6) argv.emplace_back("nodad");
  return run_quietly(argv);
}

}  // namespace testing_support
