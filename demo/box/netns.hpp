// Entering the demo box's private network: a network namespace of its own (inside a user
// namespace when not root) with the loopback up and the box's private addresses on it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace demo_box {

// Must be called while the process is still single-threaded. Returns what went wrong, if anything.
std::optional<std::string> enter_private_network(const std::vector<std::string>& loopback_cidrs);

// Runs a program by fork/exec (no shell) with its output silenced and waits for it; true on exit 0.
bool run_quietly(const std::vector<std::string>& argv);

}  // namespace demo_box
