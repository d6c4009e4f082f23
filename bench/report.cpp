/*
 * Collects measurements by workload, metric and target, then prints them as a fixed-width table of
 * medians or as a list of the single values. Rows must be declared first, because add() silently
 * drops a value whose row does not exist. Declaration order is table order, and the rows of one
 * workload must be adjacent for its name and error line to appear once. A target is an index into
 * the constructor's list, and values, error counts and availability all use it.
 */
#include "report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

namespace {

// The header, the rows and the rule in table() all use these widths, so changing one here keeps
// them aligned.
constexpr int workload_width = 13;
constexpr int metric_width = 26;
constexpr int value_width = 14;
constexpr int ratio_width = 9;

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string pad_left(const std::string& s, int width) {
  // Text that is too long is kept whole and shifts the rest of the line. Testing first also keeps
  // the unsigned subtraction from wrapping.
  return s.size() >= static_cast<std::size_t>(width) ? s : std::string(width - s.size(), ' ') + s;
}

std::string pad_right(const std::string& s, int width) {
  return s.size() >= static_cast<std::size_t>(width) ? s : s + std::string(width - s.size(), ' ');
}

std::string line(const std::string& workload, const std::string& metric, const std::vector<std::string>& cells,
                 const std::vector<std::string>& ratios) {
  std::string out = pad_right(workload, workload_width) + "  " + pad_right(metric, metric_width);
  for (const auto& c : cells) out += pad_left(c, value_width);
  for (const auto& r : ratios) out += pad_left(r, ratio_width);
  return out + "\n";
}

// With three targets this divides target 2 by target 1. The label is fixed, so nginx must come
// second to last and the service last.
std::vector<ratio_column> last_over_previous(std::size_t targets) {
  if (targets < 2) return {};
  return {ratio_column{"sp/nginx", targets - 1, targets - 2}};
}

}  // namespace

// Nearest-rank percentile: with 5 samples and p = 0.5, 2.5 rounds up to rank 3, which is index 2.
// The result is always a real sample, or 0 when there are none. Samples are taken by value because
// the selection reorders them.
double percentile(std::vector<std::int64_t> samples, double p) {
  if (samples.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
  // Rank 0, from p = 0, uses the smallest sample, and a rank past the end uses the largest.
  std::size_t i = std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1);
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(i), samples.end());
  return static_cast<double>(samples[i]);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  // An even count averages the middle two: 1, 2, 4, 10 gives 3.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The list is copied, not moved, into the other constructor: arguments are evaluated in no fixed
// order, so size() could otherwise see an emptied vector.
results::results(std::vector<std::string> targets)
    : results(targets, last_over_previous(targets.size())) {}

// unavailable_ takes its size from targets_, so the class must declare targets_ first.
results::results(std::vector<std::string> targets, std::vector<ratio_column> ratios)
    : targets_(std::move(targets)), ratios_(std::move(ratios)), unavailable_(targets_.size(), false) {}

std::vector<double> results::values(const std::string& workload, const std::string& metric,
                                    std::size_t target) const {
  for (const auto& r : rows_)
    if (r.workload == workload && r.metric == metric) return r.values.at(target);
  return {};
}

void results::declare(const std::string& workload, const std::string& metric, int decimals, bool proxy_only) {
  // Declare each pair once, since lookups stop at the first match and a second row would stay
  // empty.
  rows_.push_back(row{workload, metric, decimals, proxy_only, std::vector<std::vector<double>>(targets_.size())});
}

results::row* results::find(const std::string& workload, const std::string& metric) {
  // The pointer leads into rows_, so do not keep it across a declare().
  for (auto& r : rows_)
    if (r.workload == workload && r.metric == metric) return &r;
  return nullptr;
}

void results::add(const std::string& workload, const std::string& metric, std::size_t target, double value) {
  if (row* r = find(workload, metric)) r->values.at(target).push_back(value);
}

void results::add_errors(const std::string& workload, std::size_t target, std::uint64_t n) {
  // Zero creates no entry; errors() reports 0 for a workload it does not find.
  if (n == 0) return;
  auto it = std::find_if(errors_.begin(), errors_.end(), [&](const auto& e) { return e.first == workload; });
  if (it == errors_.end()) it = errors_.insert(errors_.end(), {workload, std::vector<std::uint64_t>(targets_.size())});
  it->second.at(target) += n;
}

std::uint64_t results::errors(const std::string& workload, std::size_t target) const {
  for (const auto& e : errors_)
    if (e.first == workload) return e.second.at(target);
  return 0;
}

std::string results::cell(const row& r, std::size_t target) const {
  // The order matters. Target 0 has no value for a proxy-only metric, whatever else happened. An
  // unavailable target that did deliver values still shows their median, and error counts appear
  // only where nothing was measured.
  if (r.proxy_only && target == 0) return "-";
  if (unavailable_[target] && r.values[target].empty()) return "not run";
  if (r.values[target].empty()) {
    std::uint64_t n = errors(r.workload, target);
    return n ? "errors: " + std::to_string(n) : "-";
  }
  return fixed(median(r.values[target]), r.decimals);
}

std::string results::ratio(const row& r, const ratio_column& c) const {
  // at() checks both indexes here, which is why the lines below can use plain brackets.
  if (r.values.at(c.numerator).empty() || r.values.at(c.denominator).empty()) return "-";
  double base = median(r.values[c.denominator]);
  if (base == 0) return "-";
  return fixed(median(r.values[c.numerator]) / base, 2);
}

std::vector<std::string> results::ratios(const row& r) const {
  std::vector<std::string> out;
  for (const auto& c : ratios_) out.push_back(ratio(r, c));
  return out;
}

std::string results::table() const {
  std::vector<std::string> labels;
  for (const auto& c : ratios_) labels.push_back(c.label);
  // One blank label keeps the width of a ratio column when there are none.
  if (labels.empty()) labels.push_back("");
  std::string out = line("workload", "metric", targets_, labels);
  // Two targets and one ratio give 13 + 2 + 26 + 28 + 9 = 78 dashes.
  std::string rule(workload_width + 2 + metric_width + value_width * targets_.size() + ratio_width * labels.size(),
                   '-');
  out += rule + "\n";
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const row& r = rows_[i];
    // Comparing with the neighbouring rows finds where a workload starts and ends; its error line
    // follows its last row.
    bool first = i == 0 || rows_[i - 1].workload != r.workload;
    bool last = i + 1 == rows_.size() || rows_[i + 1].workload != r.workload;
    std::vector<std::string> cells;
    for (std::size_t t = 0; t < targets_.size(); ++t) cells.push_back(cell(r, t));
    out += line(first ? r.workload : "", r.metric, cells, ratios(r));
    if (!last) continue;
    std::vector<std::string> counts;
    bool any = false;
    for (std::size_t t = 0; t < targets_.size(); ++t) {
      std::uint64_t n = errors(r.workload, t);
      any = any || n > 0;
      counts.push_back(std::to_string(n));
    }
    if (any) out += line("", "errors (all rounds)", counts, std::vector<std::string>(ratios_.size()));
  }
  return out + rule + "\n";
}

std::string results::detail() const {
  std::string out;
  for (const row& r : rows_) {
    for (std::size_t t = 0; t < targets_.size(); ++t) {
      if (r.values[t].empty()) continue;
      out.append(r.workload).append(" | ").append(r.metric).append(" | ").append(targets_[t]).append(":");
      // Values appear in the order they were added, so the spread behind each median can be seen.
      for (double v : r.values[t]) out.append(" ").append(fixed(v, r.decimals));
      out.append("\n");
    }
  }
  return out;
}

}  // namespace bench
