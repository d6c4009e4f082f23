// The usual figures about the process itself, read when the text is built: CPU time, resident
// memory, descriptors open and allowed, and the start time. They read only this process's own
// entries under /proc/self and ask the kernel through getrusage, getrlimit and clock_gettime, so
// they work where the rest of /proc is hidden from the service.
#pragma once

#include <optional>
#include <string_view>

#include "metrics/registry.hpp"

namespace metrics {

void add_process_figures(registry& r);

// When the process started, in seconds since the epoch, from the start field of /proc/self/stat
// (as text here) and the clocks: nullopt when the text cannot be read.
std::optional<double> process_start_time(std::string_view proc_self_stat);

}  // namespace metrics
