// The service manager's side of the process (systemd's protocol, spoken through libsystemd): a
// listening socket handed over at start, and the readiness and stop notices. Without a service
// manager every call here does nothing.
#pragma once

#include <string>

namespace service_manager {

struct handed_listener {
  int fd = -1;         // the listening socket, or -1 when none was handed to this process
  std::string error;   // set when what was handed over is not one listening TCP socket
};

// Takes the listener passed in LISTEN_FDS. Descriptors meant for another process (LISTEN_PID
// names someone else) are ignored; the variables are cleared either way.
handed_listener take_listener();

// Accepts and closes every connection waiting on a listener handed over at start (the ones that
// arrived before the call returns), for a process that exits without serving: their clients learn
// at once, and the socket is left with nothing pending that would have the service manager start
// the service again for the same connections. Without a handed listener it does nothing.
void close_waiting_connections();

// "READY=1": the service accepts connections.
void notify_ready();
// "STOPPING=1": a stop has begun.
void notify_stopping();

}  // namespace service_manager
