// The summary as a person reads it, and as JSON for other programs.
#pragma once

#include <string>

#include "report/summary.hpp"

namespace report {

// Aligned tables: requests and runs, endings, statuses, and each stage's count and percentiles.
std::string text_report(const summary& s);

// One compact JSON object and a line end:
// {"ended":{LAST_STAGE:N,...},"lookup_statuses":{"200":N,...},"model_statuses":{...},
//  "requests":N,"runs":N,"skipped_lines":N,
//  "stages":{STAGE:{"count":N,"p50_ms":X,"p90_ms":X,"p99_ms":X},...}}
// with members sorted by name; a stage no request reached has null percentiles.
std::string json_report(const summary& s);

}  // namespace report
