#include <signal.h>

#include <chrono>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "io/loop.hpp"
#include "io/signals.hpp"

namespace {

// A watched signal reaches the watch on one of the loop's passes; a blocked signal not watched
// is reported to no one.
TEST(IoSignals, BlockedSignalsArriveAsEventsOfTheLoop) {
  ASSERT_TRUE(io::signal_watch::block({SIGUSR1, SIGUSR2}));
  boost::asio::io_context ctx;
  io::loop& loop = io::own_loop(ctx);
  io::own_driver driver(loop, ctx);
  std::vector<int> seen;
  int error = -1;
  io::signal_watch watch(loop, {SIGUSR1}, [&](int s) { seen.push_back(s); }, error);
  ASSERT_EQ(error, 0);

  ::raise(SIGUSR2);  // blocked and not watched: stays pending, reported to no one
  ::raise(SIGUSR1);
  const auto limit = io::clock::now() + std::chrono::seconds(2);
  while (seen.empty() && io::clock::now() < limit) driver.run_once(limit);
  EXPECT_EQ(seen, std::vector<int>{SIGUSR1});

  // Take the pending SIGUSR2 so that it cannot end the test binary once unblocked.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  const timespec none{0, 0};
  EXPECT_EQ(::sigtimedwait(&set, nullptr, &none), SIGUSR2);
}

}  // namespace
