/*
 * Scans the kernel's status text for a process line by line and converts the number after the
 * first matching field name.
 */
#include "tests/support/process_status.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

namespace testing_support {

std::optional<std::uint64_t> status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // The colon test keeps "Rss" from matching "RssAnon:"; strtoull skips the blanks and stops at
  // the unit.
  for (std::string line; std::getline(in, line);)
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':')
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  return std::nullopt;
}

}  // namespace testing_support
