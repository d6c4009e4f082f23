#include "base/service_manager.hpp"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>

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

void notify_ready() { ::sd_notify(0, "READY=1"); }

void notify_stopping() { ::sd_notify(0, "STOPPING=1"); }

}  // namespace service_manager
