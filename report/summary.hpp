// The figures of a log: how many requests, how they ended, the statuses they met, and the
// spread of each stage's elapsed time.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "report/request_log.hpp"

namespace report {

// The name under which requests whose line 6 never appeared are counted among the endings.
inline constexpr std::string_view unfinished = "unfinished";

struct stage_summary {
  std::size_t count = 0;
  // Absent when no request reached the stage.
  std::optional<std::int64_t> p50_ms, p90_ms, p99_ms;
};

struct summary {
  std::size_t requests = 0;
  std::size_t runs = 0;
  std::size_t skipped_lines = 0;
  std::map<std::string, std::size_t> ended;  // last_stage, or "unfinished"
  std::map<int, std::size_t> model_statuses;
  std::map<int, std::size_t> lookup_statuses;
  std::array<stage_summary, stage_names.size()> stages;
};

// The nearest-rank percentile of ascending `sorted` (not empty): the smallest value that at
// least `percent` per cent of the values do not exceed, that is the value at rank
// ceil(percent / 100 * n), counting from 1.
std::int64_t nearest_rank(const std::vector<std::int64_t>& sorted, int percent);

summary summarize(const request_log& log);

}  // namespace report
