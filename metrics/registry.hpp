// Figures a process keeps about itself and shows in the Prometheus text format: counters, gauges
// and histograms with fixed buckets, grouped in families that share a name, a help text and
// label names. Counted figures are plain integers kept on the thread that runs the event loop, so
// counting costs an add (no lock, no system call, no allocation); figures kept elsewhere are read
// only when the text is built, which happens only when someone asks for it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// A count that only goes up.
class counter {
 public:
  void add(std::uint64_t n = 1) { value_ += n; }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 0;
};

// A level that goes up and down.
class gauge {
 public:
  void add(std::int64_t n = 1) { value_ += n; }
  void sub(std::int64_t n = 1) { value_ -= n; }
  std::int64_t value() const { return value_; }

 private:
  std::int64_t value_ = 0;
};

// Observations in integer units (nanoseconds, for times), counted in buckets with fixed upper
// bounds and shown divided by `scale` (1e9 shows nanoseconds as seconds).
class histogram {
 public:
  histogram(std::vector<std::int64_t> bounds, double scale);
  void observe(std::int64_t v);

  const std::vector<std::int64_t>& bounds() const { return bounds_; }
  // Observations per bucket, not cumulative; the last one is above every bound.
  const std::vector<std::uint64_t>& buckets() const { return buckets_; }
  std::int64_t sum() const { return sum_; }
  std::uint64_t count() const { return count_; }
  double scale() const { return scale_; }

 private:
  std::vector<std::int64_t> bounds_;  // ascending
  std::vector<std::uint64_t> buckets_;
  std::int64_t sum_ = 0;
  std::uint64_t count_ = 0;
  double scale_;
};

enum class kind { counter, gauge, histogram };

// The figures of one name, one per set of label values. A figure, once made, stays at its
// address, so callers keep references to the ones they count.
template <class Figure>
class family {
 public:
  family(std::vector<std::string> label_names, Figure prototype)
      : label_names_(std::move(label_names)), prototype_(std::move(prototype)) {}

  // The figure for these label values (as many as the family has label names), made on first
  // use. Finding one that exists allocates nothing.
  Figure& with(std::initializer_list<std::string_view> values);

  struct series {
    std::vector<std::string> values;
    Figure figure;
  };
  const std::vector<std::string>& label_names() const { return label_names_; }
  const std::deque<series>& all() const { return series_; }

 private:
  std::vector<std::string> label_names_;
  Figure prototype_;
  std::deque<series> series_;
};

class registry {
 public:
  registry();
  ~registry();
  registry(const registry&) = delete;
  registry& operator=(const registry&) = delete;

  // Names and label names must be valid Prometheus names (std::invalid_argument otherwise), and
  // a name is registered once.
  family<counter>& counters(std::string name, std::string help, std::vector<std::string> labels);
  family<gauge>& gauges(std::string name, std::string help, std::vector<std::string> labels);
  family<histogram>& histograms(std::string name, std::string help, std::vector<std::string> labels,
                                std::vector<std::int64_t> bounds, double scale);
  // A family without labels, and its one figure.
  counter& add_counter(std::string name, std::string help);
  gauge& add_gauge(std::string name, std::string help);
  // A figure read when the text is built (from the operating system, or from another part of the
  // program that keeps it itself).
  void add_read(std::string name, std::string help, kind k, std::function<double()> read);

  // The text exposition format, version 0.0.4: for each family its HELP and TYPE lines, then its
  // samples.
  std::string text() const;

  struct entry;

 private:
  std::vector<std::unique_ptr<entry>> entries_;
};

// A label value as the text format writes it between quotes: backslash, double quote and line
// feed escaped.
std::string escape_label_value(std::string_view v);

// The content type of the text format.
inline constexpr std::string_view text_content_type = "text/plain; version=0.0.4; charset=utf-8";

template <class Figure>
Figure& family<Figure>::with(std::initializer_list<std::string_view> values) {
  if (values.size() != label_names_.size()) throw std::invalid_argument("label values do not match the label names");
  for (auto& s : series_) {
    if (s.values.size() != values.size()) continue;
    bool same = true;
    auto v = values.begin();
    for (std::size_t i = 0; i < s.values.size() && same; ++i, ++v) same = s.values[i] == *v;
    if (same) return s.figure;
  }
  series s{std::vector<std::string>(values.begin(), values.end()), prototype_};
  return series_.emplace_back(std::move(s)).figure;
}

}  // namespace metrics
