// First audio, drawn: how long each request waited for the model's first audio bytes (line 5's
// elapsed_ms), over time and as a histogram, in one self-contained SVG (no script, no external
// file) that a browser shows as it is.
#pragma once

#include <string>
#include <vector>

#include "report/request_log.hpp"

namespace report {

// The upper panel plots one circle (class "point", data-ms its first audio) per request that
// reached line 5, against the date prefix of its first line when every such request has one,
// else against its place in the log; dashed lines mark where the service started again, and the
// p50 and p90 of first audio are drawn across. The lower panel has one bar (class "bar",
// data-count its requests) per bin of first audio; the bars' heights are proportional to
// their counts.
std::string first_audio_svg(const std::vector<request>& requests);

}  // namespace report
