// Memory back after a burst. The allocator keeps the pages a burst of connections freed, and
// gives back only what lies at the very top of its heap: after thousands of streams the process
// would hold their peak for good. Once the open connections have fallen well below their peak,
// the free pages are returned to the system.
#pragma once

#include <cstddef>

namespace memory {

class release_after_burst {
 public:
  // `min_drop`: connections that must have closed since the peak before a release is worth its
  // cost (it walks the whole heap).
  explicit release_after_burst(std::size_t min_drop) : min_drop_(min_drop) {}

  // Told now and then how many connections are open. Releases when they have fallen to half
  // their peak or less, and by `min_drop` at least; the peak then starts again from here.
  // Returns whether it released.
  bool observe(std::size_t open);

 private:
  std::size_t min_drop_;
  std::size_t peak_ = 0;
};

}  // namespace memory
