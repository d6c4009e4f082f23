#include "base/service_manager.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace service_manager {

handed_listener take_listener() {
  handed_listener out;
  int n = ::sd_listen_fds(1);
  if (n < 0) {
    out.error = std::string("LISTEN_FDS: ") + std::strerror(-n);
    return out;
  }
  if (n == 0) return out;
  if (n != 1) {
    out.error = "the service manager passed " + std::to_string(n) + " sockets; one listening TCP socket is served";
    return out;
  }
  int fd = SD_LISTEN_FDS_START;
  if (::sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0) {
    out.error = "the socket passed by the service manager is not a listening TCP socket";
    return out;
  }
  out.fd = fd;
  return out;
}

void close_waiting_connections() {
  handed_listener handed = take_listener();
  if (handed.fd < 0) return;
  // The service manager's own descriptor is non-blocking already; the flag is shared with it.
  int flags = ::fcntl(handed.fd, F_GETFL);
  if (flags < 0 || ::fcntl(handed.fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  // Bounded, so that clients arriving as fast as they are closed cannot hold the process here:
  // the ones left over start the service again, and are closed by that process.
  constexpr int most = 65536;
  for (int closed = 0; closed < most;) {
    int c = ::accept4(handed.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      ::close(c);
      ++closed;
    } else if (errno != EINTR && errno != ECONNABORTED) {
      break;
    }
  }
  ::close(handed.fd);
}

void notify_ready() { ::sd_notify(0, "READY=1"); }

void notify_stopping() { ::sd_notify(0, "STOPPING=1"); }

}  // namespace service_manager
