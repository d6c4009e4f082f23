// The demo box's programs: started by fork/exec, tied to the box with PR_SET_PDEATHSIG, and
// stopped by pid (SIGTERM, then SIGKILL after a bound).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace demo_box {

struct child_spec {
  std::string name;                // for messages
  std::vector<std::string> argv;   // argv[0] is the program's path
  std::vector<std::string> env;    // the whole environment, "NAME=value"
  int stderr_fd = -1;              // where its standard error goes; -1: the box's own
};

struct exited {
  std::string name;
  pid_t pid = 0;
  std::string how;  // "exited with status 1", "killed by signal 9"
};

struct entry_taken {
  std::string name;
  pid_t pid;
};

// The child's exit status when it has ended (reaping it), without waiting.
std::optional<int> reap_now(pid_t pid);
// "exited with status 1", "killed by signal 9".
std::string describe_status(int status);

class children {
 public:
  children() = default;
  children(const children&) = delete;
  children& operator=(const children&) = delete;
  ~children() { stop_all(std::chrono::seconds(2)); }

  // Returns the pid, or -1 when fork failed.
  pid_t start(const child_spec& spec);
  // Reaps any child that has ended (without waiting) and reports the first one found.
  std::optional<exited> reap();
  // Stops the running children one by one, newest first: SIGTERM, then SIGKILL once `bound` has
  // passed. Returns what each did.
  std::vector<exited> stop_all(std::chrono::milliseconds bound);
  bool running(pid_t pid) const;
  // Takes the newest running child off the list, for a caller that stops it itself.
  std::optional<entry_taken> take_newest();

  struct entry {
    std::string name;
    pid_t pid;
  };
  const std::vector<entry>& list() const { return live_; }

 private:
  std::vector<entry> live_;
};

// The current environment without the given variable names, plus `extra`.
std::vector<std::string> environment_without(const std::vector<std::string>& drop,
                                             const std::vector<std::string>& extra);

// Connects to addr:port until it answers or `limit` passes; `still_alive` is asked between tries.
template <class Alive>
bool wait_listening(const std::string& addr, unsigned short port, std::chrono::milliseconds limit, Alive still_alive);
bool try_connect(const std::string& addr, unsigned short port);

template <class Alive>
bool wait_listening(const std::string& addr, unsigned short port, std::chrono::milliseconds limit, Alive still_alive) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (try_connect(addr, port)) return true;
    if (!still_alive()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace demo_box
