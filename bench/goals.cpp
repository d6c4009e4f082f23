/*
 * Builds a text table that compares the service's medians with bounds, one row per goal. A bound
 * is a peer column's median times a factor, a fixed number, or two medians added together plus an
 * allowance. A missing measurement travels as an empty optional from median_of to line, so its row
 * is still printed, as not measured.
 */
#include "goals.hpp"

#include <cstdio>
#include <optional>
#include <vector>

namespace bench {

namespace {

// No samples become an empty optional here, so median gets at least one value and a gap stays
// distinct from a real zero.
std::optional<double> median_of(const results& r, const std::string& workload, const std::string& metric,
                                std::size_t target) {
  auto v = r.values(workload, metric, target);
  if (v.empty()) return std::nullopt;
  return median(v);
}

struct goal {
  std::string text;
  std::string workload, metric;
  std::size_t peer;  // the column the bound is taken from
  double factor;     // bound = factor × peer (plus `extra`, below)
  bool at_most;      // the service's figure must not exceed the bound (else: must reach it)
};

// A bound of zero or less also counts as not measured, since a peer median of 0 times a factor
// gives nothing to compare with.
std::string line(const std::string& text, std::optional<double> got, std::optional<double> bound, bool at_most) {
  char buf[256];
  if (!got || !bound || *bound <= 0) {
    std::snprintf(buf, sizeof buf, "  %-58s %10s %10s  not measured\n", text.c_str(), "-", "-");
    return buf;
  }
  // Reaching the bound exactly passes in both directions: against a bound of 90, a figure of 90 is
  // met for at most and for at least.
  bool met = at_most ? *got <= *bound : *got >= *bound;
  std::snprintf(buf, sizeof buf, "  %-58s %10.2f %10.2f  %s\n", text.c_str(), *got, *bound, met ? "met" : "MISSED");
  return buf;
}

}  // namespace

std::string goals_table(const results& r, const goal_columns& at) {
  // The factor and the number inside the text are written separately, so changing a goal means
  // editing both.
  const std::vector<goal> relative = {
      {"CPU/small request c=1 <= 0.9 x nginx+lua (us)", "small c=1", "proxy CPU/request (us)", at.nginx_lua, 0.9, true},
      {"CPU/small request c=16 <= 1.1 x nginx+lua (us)", "small c=16", "proxy CPU/request (us)", at.nginx_lua, 1.1,
       true},
      {"CPU/chunk, 1 stream <= 0.9 x nginx (us)", "stream c=1", "proxy CPU/chunk (us)", at.nginx, 0.9, true},
      {"CPU/chunk, 100 streams <= 0.9 x nginx (us)", "stream c=100", "proxy CPU/chunk (us)", at.nginx, 0.9, true},
      {"bulk MB/s >= 1.1 x nginx", "bulk 64 MiB", "MB/s", at.nginx, 1.1, false},
      {"bulk CPU s/GiB <= 0.9 x nginx", "bulk 64 MiB", "proxy CPU s/GiB", at.nginx, 0.9, true},
      {"RSS per open stream <= 0.6 x nginx (KiB)", "slow x1000", "RSS per open stream (KiB)", at.nginx, 0.6, true},
  };
  std::string out =
      "\ngoals (the service's median against the bound from the same run's peer):\n"
      "  goal                                                           service      bound\n";
  for (const auto& g : relative) {
    auto peer = median_of(r, g.workload, g.metric, g.peer);
    std::optional<double> bound;
    // A peer median of 200 with factor 0.9 gives 180; without a peer value the bound stays empty.
    if (peer) bound = *peer * g.factor;
    out += line(g.text, median_of(r, g.workload, g.metric, at.service), bound, g.at_most);
  }
  out += line("system calls per relayed chunk, 1 stream <= 3",
              median_of(r, "syscalls (strace)", "per chunk, 1 stream", at.service), 3.0, true);
  out += line("system calls per relayed chunk, 100 streams <= 2",
              median_of(r, "syscalls (strace)", "per chunk, 100 streams", at.service), 2.0, true);
  // The lookups are two round trips nginx does not make: their floor is measured directly.
  auto nginx_ttfb = median_of(r, "small c=1", "first byte p50 (us)", at.nginx);
  auto floor = median_of(r, "small c=1", "lookups alone p50 (us)", at.direct);
  std::optional<double> ttfb_bound;
  // Both parts are needed: 400 us for nginx and 150 us of lookups give a bound of 600 us.
  if (nginx_ttfb && floor) ttfb_bound = *nginx_ttfb + *floor + 50;
  out += line("first byte c=1 <= nginx + lookups alone + 50 (us)",
              median_of(r, "small c=1", "first byte p50 (us)", at.service), ttfb_bound, true);
  return out;
}

}  // namespace bench
