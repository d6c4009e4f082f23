#include "report/request_log.hpp"

namespace report {

void request_log::read(std::string_view line) {
  log_line l = read_line(line);
  switch (l.kind) {
    case line_kind::other: return;
    case line_kind::restart: return begin_run();
    case line_kind::cut: ++skipped_; return;
    case line_kind::timing: return apply(l.timing);
  }
}

// A run that saw no request leaves no gap in the run numbers.
void request_log::begin_run() {
  if (current_run_.empty()) return;
  ++run_;
  current_run_.clear();
}

request& request_log::find_or_add(std::uint64_t number) {
  auto [at, added] = current_run_.try_emplace(number, requests_.size());
  if (added) {
    requests_.emplace_back();
    requests_.back().run = run_;
    requests_.back().number = number;
  }
  return requests_[at->second];
}

void request_log::apply(const timing_line& t) {
  // A number started twice means the service started again without its "listening on" line
  // reaching the log (the journal dropped it, or the log was cut there).
  if (!t.stage) {
    auto known = current_run_.find(t.request);
    if (known != current_run_.end() && requests_[known->second].started) begin_run();
  }
  request& r = find_or_add(t.request);
  if (!r.time) r.time = t.time;
  if (!t.stage) {
    r.started = true;
    return;
  }
  r.elapsed_ms[*t.stage] = t.elapsed_ms;
  if (*t.stage == deployment_response) r.lookup_status = t.status;
  if (*t.stage == model_response) r.model_status = t.status;
  if (*t.stage == finished) r.last_stage = std::string(t.last_stage);
}

}  // namespace report
