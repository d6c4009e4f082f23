// The text format where a scraper would misread it: escaping, histogram buckets, one line per set
// of label values, and names Prometheus would refuse.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <string>

#include "metrics/process.hpp"
#include "metrics/registry.hpp"

namespace {

using metrics::registry;

// A label value has its double quote escaped as well as the backslash and line feed; the help text
// escapes only the last two.
TEST(Registry, LabelValuesAndHelpAreEscaped) {
  registry r;
  auto& f = r.counters("odd_total", "a \\ back\nslash", {"what"});
  f.with({"a\\b\"c\nd"}).add(3);
  EXPECT_EQ(r.text(),
            "# HELP odd_total a \\\\ back\\nslash\n"
            "# TYPE odd_total counter\n"
            "odd_total{what=\"a\\\\b\\\"c\\nd\"} 3\n");
}

// Values are matched whole and by position: relayed/200 is used twice, 1 + 2 = 3, while status 20
// gets a line of its own. Lines follow the order in which the sets were first used, not a sorted
// one.
TEST(Registry, TheSameLabelValuesCountOnOneLine) {
  registry r;
  auto& f = r.counters("requests_total", "r", {"outcome", "status"});
  f.with({"relayed", "200"}).add();
  f.with({"refused", "200"}).add();
  f.with({"relayed", "200"}).add(2);
  f.with({"relayed", "20"}).add();
  EXPECT_EQ(r.text(),
            "# HELP requests_total r\n# TYPE requests_total counter\n"
            "requests_total{outcome=\"relayed\",status=\"200\"} 3\n"
            "requests_total{outcome=\"refused\",status=\"200\"} 1\n"
            "requests_total{outcome=\"relayed\",status=\"20\"} 1\n");
}

// A bucket holds what is at most its bound; the buckets add up, "+Inf" holds every observation,
// and the sum is shown in the family's unit.
TEST(Registry, HistogramBucketsAreCumulativeWithSumAndCount) {
  registry r;
  // Bounds and observations are whole nanoseconds; the last argument divides them for display, so
  // 1'000'000 reads as 0.001 and 250'000'000 as 0.25.
  auto& f = r.histograms("wait_seconds", "w", {"stage"}, {1'000'000, 250'000'000}, 1e9);
  auto& h = f.with({"start"});
  // 1'000'000 lies on the first bound and counts there, 1'000'001 just misses it: 2, then 3, then
  // 4 with the three-second one. The sum is 3'002'500'001 ns.
  for (std::int64_t ns : {500'000LL, 1'000'000LL, 1'000'001LL, 3'000'000'000LL}) h.observe(ns);
  EXPECT_EQ(r.text(),
            "# HELP wait_seconds w\n# TYPE wait_seconds histogram\n"
            "wait_seconds_bucket{stage=\"start\",le=\"0.001\"} 2\n"
            "wait_seconds_bucket{stage=\"start\",le=\"0.25\"} 3\n"
            "wait_seconds_bucket{stage=\"start\",le=\"+Inf\"} 4\n"
            "wait_seconds_sum{stage=\"start\"} 3.002500001\n"
            "wait_seconds_count{stage=\"start\"} 4\n");
}

TEST(Registry, FiguresReadWhenTheTextIsBuilt) {
  registry r;
  double level = 1.5;
  // The callback runs when text() is called, so the 7 assigned below is shown and not 1.5. It
  // holds level by reference, so level must live until the last text().
  r.add_read("level", "l", metrics::kind::gauge, [&level] { return level; });
  // A gauge starts at 0 and may go below it.
  r.add_gauge("queued", "q").sub(2);
  level = 7;
  EXPECT_EQ(r.text(), "# HELP level l\n# TYPE level gauge\nlevel 7\n# HELP queued q\n# TYPE queued gauge\nqueued -2\n");
}

TEST(Registry, RefusesWhatPrometheusWouldNotRead) {
  struct {
    const char* what;
    std::function<void(registry&)> add;
  } cases[] = {
      {"a name starting with a digit", [](registry& r) { r.add_counter("1_total", "h"); }},
      {"a dash in a name", [](registry& r) { r.add_counter("a-b", "h"); }},
      {"the bucket label", [](registry& r) { r.counters("a_total", "h", {"le"}); }},
      {"a reserved label", [](registry& r) { r.counters("a_total", "h", {"__name"}); }},
      {"a name twice", [](registry& r) { r.add_gauge("twice", "h"); r.add_counter("twice", "h"); }},
      {"too few label values", [](registry& r) { r.counters("a_total", "h", {"x", "y"}).with({"1"}); }},
      {"bounds out of order", [](registry& r) { r.histograms("h_seconds", "h", {}, {5, 2}, 1); }},
  };
  for (auto& c : cases) {
    // A fresh registry for each case keeps names such as a_total from clashing between cases,
    // which would throw for the wrong reason.
    registry r;
    EXPECT_THROW(c.add(r), std::invalid_argument) << c.what;
  }
}

// The start time comes from the boot-relative start field, however odd the command's name.
TEST(ProcessFigures, StartTimeFromTheStatLine) {
  // The stat line gives the start in clock ticks since boot. The two clocks read together turn
  // that into a wall-clock time to compare with.
  timespec boot{}, real{};
  ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &boot), 0);
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &real), 0);
  long ticks = ::sysconf(_SC_CLK_TCK);
  // Started ten seconds ago.
  long long start = (static_cast<long long>(boot.tv_sec) - 10) * ticks;
  // The command name holds spaces and closing parentheses, so fields can only be counted from the
  // last ")". The start is field 22, with the state S as field 3.
  std::string stat = "77 (a) b) (c) S 1 77 77 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 " + std::to_string(start) +
                     " 1000 100 18446744073709551615";
  auto started = metrics::process_start_time(stat);
  ASSERT_TRUE(started);
  // Both clocks are cut to whole seconds here, so the two sides may differ by about a second.
  EXPECT_NEAR(*started, static_cast<double>(real.tv_sec) - 10, 2.0);
  // A line that ends before the start field gives no value.
  EXPECT_FALSE(metrics::process_start_time("77 (cut short) S 1 77"));
}

}  // namespace
