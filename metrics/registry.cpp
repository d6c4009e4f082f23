/*
 * Turns registered figures into text: each registration checks its names, then appends one entry
 * to a list, and building the text walks that list in registration order. Entries share a base
 * type, so labelled families and figures read through a callback are rendered by the same loop.
 * Callers count straight into the figures they hold references to, without coming back through the
 * registry. Nothing here locks, so counting, registering and building the text must not overlap on
 * different threads.
 */
#include "metrics/registry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace metrics {

namespace {

// Compares ASCII ranges directly, so the locale has no say. A digit is accepted anywhere but
// first: "a9" passes, "9a" and the empty string do not.
bool valid_name(std::string_view n) {
  auto first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; };
  auto rest = [&](char c) { return first(c) || (c >= '0' && c <= '9'); };
  return !n.empty() && first(n[0]) && std::all_of(n.begin() + 1, n.end(), rest);
}

// Throws before anything is stored. The colon needs its own test for labels because valid_name
// lets it through for figure names.
void check_names(const std::string& name, const std::vector<std::string>& labels) {
  if (!valid_name(name)) throw std::invalid_argument("not a figure name: " + name);
  for (const auto& l : labels)
    // "le" belongs to histogram buckets, and names starting "__" to Prometheus itself.
    if (!valid_name(l) || l.find(':') != std::string::npos || l.starts_with("__") || l == "le")
      throw std::invalid_argument("not a label name: " + l);
}

// A raw line feed would end the HELP line early. Double quotes stay as they are, since help text
// is not written between quotes.
std::string escape_help(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// NaN and the infinities are spelled out because to_chars would write "nan" and "inf". Without a
// precision, to_chars gives the shortest text that reads back as the same double, which fits in 32
// bytes.
void put_number(std::string& out, double v) {
  if (std::isnan(v)) out += "NaN";
  else if (std::isinf(v)) out += v > 0 ? "+Inf" : "-Inf";
  else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

template <class Int>
void put_integer(std::string& out, Int v) {
  // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// {a="x",b="y"} with `extra` (already written as name="value") last; nothing when both are empty.
void put_labels(std::string& out, const std::vector<std::string>& names, const std::vector<std::string>& values,
                std::string_view extra = {}) {
  if (names.empty() && extra.empty()) return;
  out += '{';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ',';
    out += names[i];
    out += "=\"";
    // Indexing by the label name's position relies on both lists being equally long, which
    // family::with enforces when it makes a series.
    out += escape_label_value(values[i]);
    out += '"';
  }
  if (!extra.empty()) {
    if (!names.empty()) out += ',';
    out += extra;
  }
  out += '}';
}

const char* type_name(kind k) {
  switch (k) {
    case kind::counter: return "counter";
    case kind::gauge: return "gauge";
    case kind::histogram: return "histogram";
  }
  return "untyped";
}

// A counter's or a gauge's one line.
template <class Figure>
void put_sample(std::string& out, const std::string& name, const std::vector<std::string>& names,
                const std::vector<std::string>& values, const Figure& f) {
  out += name;
  put_labels(out, names, values);
  out += ' ';
  put_integer(out, f.value());
  out += '\n';
}

// The buckets cumulative, "+Inf" holding every observation, then the sum and the count.
void put_sample(std::string& out, const std::string& name, const std::vector<std::string>& names,
                const std::vector<std::string>& values, const histogram& h) {
  // Running total over the separate buckets: with bounds 10 and 20 and buckets 1, 2, 3 the lines
  // show 1, 3 and 6. The loop goes one past the last bound to reach the extra bucket.
  std::uint64_t below = 0;
  for (std::size_t i = 0; i <= h.bounds().size(); ++i) {
    below += h.buckets()[i];
    std::string le = "le=\"";
    // Bounds are kept in integer units and divided only here: 500000000 with a scale of 1e9 is
    // written as 0.5.
    if (i < h.bounds().size()) put_number(le, static_cast<double>(h.bounds()[i]) / h.scale());
    else le += "+Inf";
    le += '"';
    out += name;
    out += "_bucket";
    put_labels(out, names, values, le);
    out += ' ';
    put_integer(out, below);
    out += '\n';
  }
  out += name + "_sum";
  put_labels(out, names, values);
  out += ' ';
  put_number(out, static_cast<double>(h.sum()) / h.scale());
  out += '\n';
  out += name + "_count";
  put_labels(out, names, values);
  out += ' ';
  put_integer(out, h.count());
  out += '\n';
}

}  // namespace

// The bucket count is taken from bounds_, not from the moved-from parameter, so bounds_ must stay
// declared before buckets_. Equal neighbours such as 10, 10 are refused, as is a scale of zero or
// less; an empty list is accepted and leaves a single bucket for everything.
histogram::histogram(std::vector<std::int64_t> bounds, double scale)
    : bounds_(std::move(bounds)), buckets_(bounds_.size() + 1, 0), scale_(scale) {
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end() || scale_ <= 0)
    throw std::invalid_argument("histogram bounds must rise");
}

void histogram::observe(std::int64_t v) {
  // A bucket holds what is at most its bound.
  auto at = std::lower_bound(bounds_.begin(), bounds_.end(), v);
  // With bounds 10 and 20, a value of 10 lands in bucket 0, 11 in bucket 1, and 21 finds no bound,
  // so its index is 2, the extra last bucket.
  ++buckets_[static_cast<std::size_t>(at - bounds_.begin())];
  sum_ += v;
  ++count_;
}

// Works in one pass over the input, so the backslashes it adds are not escaped again.
std::string escape_label_value(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

struct registry::entry {
  entry(std::string n, std::string h, kind k) : name(std::move(n)), help(std::move(h)), type(k) {}
  // Entries are destroyed through pointers to this base, so the destructor has to be virtual.
  virtual ~entry() = default;
  virtual void samples(std::string& out) const = 0;
  std::string name;
  std::string help;
  kind type;
};

namespace {

template <class Figure>
struct family_entry : registry::entry {
  family_entry(std::string n, std::string h, kind k, std::vector<std::string> labels, Figure prototype)
      : entry(std::move(n), std::move(h), k), figures(std::move(labels), std::move(prototype)) {}
  void samples(std::string& out) const override {
    // For histograms the non-template put_sample wins over the template, which gives them bucket,
    // sum and count lines.
    for (const auto& s : figures.all()) put_sample(out, name, figures.label_names(), s.values, s.figure);
  }
  family<Figure> figures;
};

// Holds no value of its own: the callback runs each time the text is built, and its result is the
// single unlabelled sample.
struct read_entry : registry::entry {
  read_entry(std::string n, std::string h, kind k, std::function<double()> r)
      : entry(std::move(n), std::move(h), k), read(std::move(r)) {}
  void samples(std::string& out) const override {
    out += name;
    out += ' ';
    put_number(out, read());
    out += '\n';
  }
  std::function<double()> read;
};

void ensure_new(const std::vector<std::unique_ptr<registry::entry>>& entries, const std::string& name) {
  for (const auto& other : entries)
    if (other->name == name) throw std::invalid_argument("figure registered twice: " + name);
}

template <class Figure>
family<Figure>& add_family(std::vector<std::unique_ptr<registry::entry>>& entries, std::string name,
                           std::string help, kind k, std::vector<std::string> labels, Figure prototype) {
  check_names(name, labels);
  auto e = std::make_unique<family_entry<Figure>>(std::move(name), std::move(help), k, std::move(labels),
                                                  std::move(prototype));
  // The reference stays good after the move below, because only the pointer moves and the entry
  // keeps its heap address. It is valid for as long as the registry lives.
  auto& figures = e->figures;
  // Looks at e->name because `name` has been moved from. If this throws, the list is unchanged and
  // the new entry is freed.
  ensure_new(entries, e->name);
  entries.push_back(std::move(e));
  return figures;
}

}  // namespace

// Constructor and destructor are defined here, where entry is complete, as destroying the
// unique_ptr elements requires.
registry::registry() = default;
registry::~registry() = default;

family<counter>& registry::counters(std::string name, std::string help, std::vector<std::string> labels) {
  return add_family(entries_, std::move(name), std::move(help), kind::counter, std::move(labels), counter{});
}

family<gauge>& registry::gauges(std::string name, std::string help, std::vector<std::string> labels) {
  return add_family(entries_, std::move(name), std::move(help), kind::gauge, std::move(labels), gauge{});
}

family<histogram>& registry::histograms(std::string name, std::string help, std::vector<std::string> labels,
                                        std::vector<std::int64_t> bounds, double scale) {
  // The histogram is built before add_family runs, so bad bounds throw ahead of any name check.
  // Each new label set starts as a copy of it.
  return add_family(entries_, std::move(name), std::move(help), kind::histogram, std::move(labels),
                    histogram(std::move(bounds), scale));
}

counter& registry::add_counter(std::string name, std::string help) {
  // Asking for the empty label set creates the series at once, so the figure shows as 0 before it
  // is first counted.
  return counters(std::move(name), std::move(help), {}).with({});
}

gauge& registry::add_gauge(std::string name, std::string help) {
  return gauges(std::move(name), std::move(help), {}).with({});
}

void registry::add_read(std::string name, std::string help, kind k, std::function<double()> read) {
  // A callback yields one number, which cannot supply buckets, a sum and a count.
  if (k == kind::histogram) throw std::invalid_argument("a histogram is not read from elsewhere");
  check_names(name, {});
  ensure_new(entries_, name);
  entries_.push_back(std::make_unique<read_entry>(std::move(name), std::move(help), k, std::move(read)));
}

std::string registry::text() const {
  std::string out;
  for (const auto& e : entries_) {
    // Only the help text needs escaping, since check_names has already limited which characters a
    // name can hold.
    out += "# HELP " + e->name + ' ' + escape_help(e->help) + '\n';
    out += "# TYPE " + e->name + ' ' + type_name(e->type) + '\n';
    e->samples(out);
  }
  return out;
}

}  // namespace metrics
