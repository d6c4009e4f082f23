// What /proc/PID/status says about a process a test, the soak or the benchmark started.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace testing_support {

// A memory line of /proc/PID/status ("VmRSS", "RssAnon", ...) in KiB; nullopt once the process
// is gone or when it has no such line.
std::optional<std::uint64_t> status_kib(pid_t pid, std::string_view field);

}  // namespace testing_support
