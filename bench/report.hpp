#pragma once
// Per-round figures collected per workload, metric and target, printed as medians.

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Nearest-rank percentile (p in 0..1) of a round's samples; 0 when there are none.
double percentile(std::vector<std::int64_t> samples, double p);
double median(std::vector<double> values);

// A ratio column: the median of one target divided by that of another.
struct ratio_column {
  std::string label;
  std::size_t numerator;
  std::size_t denominator;
};

class results {
 public:
  // One ratio column, "sp/nginx": the last target over the one before it.
  explicit results(std::vector<std::string> targets);
  results(std::vector<std::string> targets, std::vector<ratio_column> ratios);

  // Rows are printed in the order they are declared. A proxy-only row shows "-" for the
  // direct column (there is no proxy process to measure).
  void declare(const std::string& workload, const std::string& metric, int decimals, bool proxy_only);
  void add(const std::string& workload, const std::string& metric, std::size_t target, double value);
  void add_errors(const std::string& workload, std::size_t target, std::uint64_t n);
  void mark_unavailable(std::size_t target) { unavailable_.at(target) = true; }
  // The per-round figures of a row for one target (empty when none).
  std::vector<double> values(const std::string& workload, const std::string& metric, std::size_t target) const;
  // Failed exchanges of a workload for one target, over all rounds.
  std::uint64_t errors(const std::string& workload, std::size_t target) const;

  // The table: one row per metric, the median per target and the ratio columns.
  std::string table() const;
  // Every per-round figure behind the medians, one line per row and target.
  std::string detail() const;

 private:
  struct row {
    std::string workload;
    std::string metric;
    int decimals;
    bool proxy_only;
    std::vector<std::vector<double>> values;  // per target, one per round
  };
  row* find(const std::string& workload, const std::string& metric);
  std::string cell(const row& r, std::size_t target) const;
  std::string ratio(const row& r, const ratio_column& c) const;
  std::vector<std::string> ratios(const row& r) const;

  std::vector<std::string> targets_;
  std::vector<ratio_column> ratios_;
  std::vector<bool> unavailable_;
  std::vector<row> rows_;
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> errors_;
};

}  // namespace bench
