/*
 * Turns the gathered requests into counts and, for each stage, nearest-rank percentiles over the
 * requests that have an elapsed time for it.
 */
#include "report/summary.hpp"

#include <algorithm>

namespace report {

std::int64_t nearest_rank(const std::vector<std::int64_t>& sorted, int percent) {
  // Whole numbers throughout: ceil(percent * n / 100) without a floating-point rounding.
  std::size_t n = sorted.size();
  // Adding 99 before the division rounds up: 90 per cent of 10 values gives 999 / 100 = 9, so
  // index 8. Percent 0 would give rank 0, which the max lifts to 1.
  std::size_t rank = (static_cast<std::size_t>(percent) * n + 99) / 100;
  return sorted[std::max<std::size_t>(rank, 1) - 1];
}

namespace {

stage_summary spread(std::vector<std::int64_t> values) {
  stage_summary s;
  s.count = values.size();
  // nearest_rank needs at least one value, so an empty stage keeps its percentiles absent.
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  s.p50_ms = nearest_rank(values, 50);
  s.p90_ms = nearest_rank(values, 90);
  s.p99_ms = nearest_rank(values, 99);
  return s;
}

}  // namespace

summary summarize(const request_log& log) {
  summary s;
  s.requests = log.requests().size();
  s.runs = log.runs();
  s.skipped_lines = log.skipped_lines();
  std::array<std::vector<std::int64_t>, stage_names.size()> elapsed;
  for (const request& r : log.requests()) {
    ++s.ended[r.last_stage.value_or(std::string(unfinished))];
    if (r.model_status) ++s.model_statuses[*r.model_status];
    if (r.lookup_status) ++s.lookup_statuses[*r.lookup_status];
    for (std::size_t i = 0; i < stage_names.size(); ++i)
      if (r.elapsed_ms[i]) elapsed[i].push_back(*r.elapsed_ms[i]);
  }
  for (std::size_t i = 0; i < stage_names.size(); ++i) s.stages[i] = spread(std::move(elapsed[i]));
  return s;
}

}  // namespace report
