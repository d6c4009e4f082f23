// Entering the demo box's private network: a network namespace of its own (inside a user
// namespace when not root, so an ordinary user can run the box) with the loopback up and the
// box's private addresses on it. The namespace work is the tests' own (tests/support/netns.hpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/netns.hpp"

namespace demo_box {

// Must be called while the process is still single-threaded. Returns what went wrong, if anything.
inline std::optional<std::string> enter_private_network(const std::vector<std::string>& loopback_cidrs) {
  testing_support::private_network network;
  network.loopback_addresses = loopback_cidrs;
  network.user_namespace_unless_root = true;
  return testing_support::enter_private_network(network);
}

}  // namespace demo_box
