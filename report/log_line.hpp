// One line of the service's log, as the report reads it: a timing line of a speech request, the
// start of a new process, a timing line cut short, or a line of no interest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace report {

// The points a request's elapsed times are taken at, in the order the service reaches them
// (lines 2 to 6; line 1, "start", is the instant they count from).
inline constexpr std::array<std::string_view, 5> stage_names{
    "deployment-response", "deployment-selected", "model-response", "audio-received", "finished"};
inline constexpr std::size_t deployment_response = 0;
inline constexpr std::size_t model_response = 2;
inline constexpr std::size_t audio_received = 3;
inline constexpr std::size_t finished = 4;

struct timing_line {
  std::uint64_t request = 0;
  // Index into stage_names; absent for line 1.
  std::optional<std::size_t> stage;
  std::optional<std::int64_t> elapsed_ms;
  std::optional<int> status;        // lines 2 and 4
  std::string_view last_stage;      // line 6; views the line read
  // Seconds since 1970 of the date prefix read as UTC (the log writes local time, so these
  // order and space the lines correctly but name the local clock's time).
  std::optional<std::int64_t> time;
};

enum class line_kind { other, restart, cut, timing };

struct log_line {
  line_kind kind = line_kind::other;
  timing_line timing;  // when kind is timing
};

// Reads one line, without its line end. The service's lines may carry its date prefix
// ("YYYY/MM/DD HH:MM:SS ") and may follow a syslog-style "name[pid]: " tag; anything else
// before the message makes the line another program's. A timing line whose fields are missing
// or unreadable is taken as cut short.
log_line read_line(std::string_view line);

}  // namespace report
