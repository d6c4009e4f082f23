// Every test program here runs in a network namespace of its own (ctest starts one process per
// test case), so the service's fixed port never collides and no traffic leaves the machine.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/netns.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) {
    if (auto err = testing_support::enter_private_network()) {
      std::fprintf(stderr, "cannot create a private network namespace (run as root): %s\n", err->c_str());
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
