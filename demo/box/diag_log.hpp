// The service's "[SpeechDiag]" timing lines, as the box reads them from the service's standard
// error: each parsed line gets a running sequence number, and the last few hundred are kept for
// the page's timeline.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace demo_box {

struct diag_entry {
  std::uint64_t seq = 0;
  std::uint64_t request = 0;
  std::string stage;                  // "start", "deployment-response", ..., "finished"
  std::optional<int> status;          // deployment-response and model-response
  std::int64_t elapsed_ms = 0;        // 0 for "start", which carries none
  std::optional<std::string> last_stage;  // "finished" only
};

// One log line ("2026/10/08 14:20:17 [SpeechDiag] request=3 stage=... key=value ..."); nullopt
// for any other line. The sequence number is left at 0.
std::optional<diag_entry> parse_diag_line(std::string_view line);

class diag_log {
 public:
  explicit diag_log(std::size_t keep = 500) : keep_(keep) {}
  // Keeps the line when it is a timing line; returns whether it was.
  bool add(std::string_view line);
  // The sequence number the next line will get.
  std::uint64_t next() const { return next_; }
  // {"next":N,"lines":[...]}: the kept lines with seq >= since; no lines without since.
  std::string json(std::optional<std::uint64_t> since) const;

 private:
  std::size_t keep_;
  std::uint64_t next_ = 1;
  std::deque<diag_entry> lines_;
};

// Splits bytes read from a pipe into whole lines (without their "\n").
class line_splitter {
 public:
  template <class F>
  void feed(std::string_view bytes, F&& on_line) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1)
      on_line(std::string_view(pending_).substr(start, nl - start));
    pending_.erase(0, start);
    if (pending_.size() > 64 * 1024) pending_.clear();  // a runaway line is dropped
  }

 private:
  std::string pending_;
};

}  // namespace demo_box
