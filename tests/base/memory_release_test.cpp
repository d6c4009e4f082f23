// When freed memory is handed back: only once connections have fallen well below their peak.
#include "base/memory_release.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

TEST(ReleaseAfterBurst, ReleasesOnceConnectionsHaveFallenWellBelowTheirPeak) {
  memory::release_after_burst release(64);
  // (connections open, released?) in the order the ticks see them.
  const std::vector<std::pair<std::size_t, bool>> ticks = {
      {0, false},     {5000, false}, {2600, false},  // not yet half the peak
      {2500, true},                                  // half: released, the peak starts again at 2500
      {2400, false},  {1250, true},  {1300, false},  // a rise raises the peak again
      {651, false},   {650, true},   {60, true},     // half of 1300
      {20, false},                                   // 40 fewer is too few to be worth a release
      {0, false},     {200, false},  {100, true},    // a new peak, and half of it
  };
  for (auto [open, released] : ticks) EXPECT_EQ(release.observe(open), released) << open;
}

}  // namespace
