// A thread with a stack of a stated size. Parsing a deeply nested JSON document recurses once per
// level; run where the stack's size is the program's choice, it needs no platform default (8 MiB
// on Debian, less elsewhere) to be large enough.
#pragma once

#include <cstddef>
#include <functional>

namespace threads {

// Runs `work` on a new thread whose stack is `bytes` long, and returns once it has ended; false
// (and `work` not run) when no such thread could be made.
bool run_with_stack(std::size_t bytes, const std::function<void()>& work);

}  // namespace threads
