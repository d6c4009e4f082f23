// The speech requests of a log, gathered from their timing lines. The service numbers requests
// from 1 again each time it starts, so a request is known by its run and its number.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/log_line.hpp"

namespace report {

struct request {
  std::size_t run = 0;  // 0 for the first run in the log
  std::uint64_t number = 0;
  bool started = false;  // line 1 seen
  // The date prefix of the first of its lines that had one.
  std::optional<std::int64_t> time;
  std::optional<int> lookup_status;  // line 2
  std::optional<int> model_status;   // line 4
  std::optional<std::string> last_stage;  // line 6; absent: the log never said how it ended
  std::array<std::optional<std::int64_t>, stage_names.size()> elapsed_ms;
};

class request_log {
 public:
  void read(std::string_view line);

  // In the order their first lines appear.
  const std::vector<request>& requests() const { return requests_; }
  std::size_t runs() const { return requests_.empty() ? 0 : requests_.back().run + 1; }
  // Timing lines cut short (or otherwise unreadable), left out of every figure.
  std::size_t skipped_lines() const { return skipped_; }

 private:
  void begin_run();
  request& find_or_add(std::uint64_t number);
  void apply(const timing_line& t);

  std::vector<request> requests_;
  std::map<std::uint64_t, std::size_t> current_run_;  // number to index in requests_
  std::size_t run_ = 0;
  std::size_t skipped_ = 0;
};

}  // namespace report
