// A network namespace of the calling process's own, with only its loopback: fixed ports never
// collide with anything else on the machine and no traffic leaves it. The end-to-end tests, the
// soak, the benchmark and the demo box each run in one.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct private_network {
  // Added to the loopback once it is up, e.g. "10.77.0.1/32" or "fd77::1/128".
  std::vector<std::string> loopback_addresses{};
  // Without root, first a user namespace in which this process is root, mapped to the caller:
  // a program an ordinary user starts can then still have a network of its own.
  bool user_namespace_unless_root = false;
  // The new namespace's own kernel settings (a path under /proc/sys/net and its value). One that
  // cannot be written keeps its default: they tune a run, they do not make it possible.
  std::vector<std::pair<std::string, std::string>> settings{};
};

// Moves this process into a fresh network namespace with its loopback up. Threads started
// afterwards live in it too, so call it while the process has only one. Returns what went wrong.
std::optional<std::string> enter_private_network(const private_network& network = {});

// Adds an address to the loopback of the namespace this process is in (an IPv6 one without
// duplicate detection, so it is usable at once). True once it is there.
bool add_loopback_address(const std::string& cidr);

}  // namespace testing_support
