/*
 * Renders a finished summary in two forms. The text form builds each table as a string of rows
 * with shared column widths and joins the tables, a blank line before each. The JSON form fills a
 * tree of jsonio values and serialises it in one call at the end. An absent percentile becomes a
 * dash in the first and a default-constructed value in the second.
 */
#include "report/printers.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace report {

namespace {

// The name, indented and padded to the first column, then each figure right-aligned in its own.
std::string row(std::string_view name, const std::vector<std::string>& figures, int indent = 2) {
  char cell[64];
  // The indent counts towards the 24 columns: at indent 2 the name is padded to 22, at indent 0 to
  // 24, so the figures line up under the heading row. The precision bounds the read, as a
  // string_view need not end in a null.
  std::snprintf(cell, sizeof cell, "%*s%-*.*s", indent, "", 24 - indent, static_cast<int>(name.size()), name.data());
  std::string out = cell;
  for (const std::string& f : figures) {
    std::snprintf(cell, sizeof cell, "%9s", f.c_str());
    out += cell;
  }
  return out + "\n";
}

std::string figure(std::optional<std::int64_t> v) { return v ? std::to_string(*v) : "-"; }

// Most frequent first, so the usual ending heads the list.
std::string endings(const summary& s) {
  std::vector<std::pair<std::string, std::size_t>> by_count(s.ended.begin(), s.ended.end());
  // The vector comes from a map, so it starts in name order, and the stable sort keeps that order
  // among equal counts: a 2, b 5, c 2 becomes b, a, c.
  std::stable_sort(by_count.begin(), by_count.end(), [](auto& a, auto& b) { return a.second > b.second; });
  std::string out = "How they ended (the last stage reached)\n";
  for (const auto& [name, count] : by_count) out += row(name, {std::to_string(count)});
  if (s.ended.contains(std::string(unfinished)))
    out += "  (unfinished: no line 6 in the log; it ended, or the process stopped, first)\n";
  return out;
}

std::string statuses(std::string_view title, const std::map<int, std::size_t>& counts) {
  std::string out = std::string(title) + "\n";
  if (counts.empty()) out += "  none\n";
  for (const auto& [status, count] : counts) out += row(std::to_string(status), {std::to_string(count)});
  return out;
}

std::string stages(const summary& s) {
  std::string out = row("Elapsed ms since start", {"count", "p50", "p90", "p99"}, 0);
  // A stage with no times still gets its row, with count 0 and three dashes.
  for (std::size_t i = 0; i < stage_names.size(); ++i) {
    const stage_summary& st = s.stages[i];
    out += row(stage_names[i], {std::to_string(st.count), figure(st.p50_ms), figure(st.p90_ms), figure(st.p99_ms)});
  }
  return out + "Percentiles by nearest rank: the value at rank ceil(p/100 * count).\n";
}

// Figures pass through a double, which holds whole numbers exactly up to 2^53.
jsonio::value number(double n) { return jsonio::value::of_number(n); }

jsonio::value object() { return jsonio::value(jsonio::value::kind::object); }

jsonio::value optional_number(std::optional<std::int64_t> n) {
  return n ? number(static_cast<double>(*n)) : jsonio::value{};
}

template <class Key>
jsonio::value counts(const std::map<Key, std::size_t>& m) {
  jsonio::value v = object();
  for (const auto& [key, count] : m) {
    // std::to_string would not compile for a string key; if constexpr leaves that branch out.
    if constexpr (std::is_same_v<Key, int>) v.members[std::to_string(key)] = number(static_cast<double>(count));
    else v.members[key] = number(static_cast<double>(count));
  }
  return v;
}

}  // namespace

std::string text_report(const summary& s) {
  char line[128];
  std::snprintf(line, sizeof line, "Requests %zu in %zu %s of the service\n", s.requests, s.runs,
                s.runs == 1 ? "run" : "runs");
  std::string out = line;
  if (s.skipped_lines > 0) {
    std::snprintf(line, sizeof line, "Skipped %zu timing lines cut short or unreadable\n", s.skipped_lines);
    out += line;
  }
  for (const std::string& part : {endings(s), statuses("Model statuses (line 4)", s.model_statuses),
                                  statuses("Deployment-lookup statuses (line 2)", s.lookup_statuses), stages(s)}) {
    out += '\n';
    out += part;
  }
  return out;
}

std::string json_report(const summary& s) {
  jsonio::value root = object();
  root.members["requests"] = number(static_cast<double>(s.requests));
  root.members["runs"] = number(static_cast<double>(s.runs));
  root.members["skipped_lines"] = number(static_cast<double>(s.skipped_lines));
  root.members["ended"] = counts(s.ended);
  root.members["model_statuses"] = counts(s.model_statuses);
  root.members["lookup_statuses"] = counts(s.lookup_statuses);
  // stage_map refers into root, so the stages filled in through it are already in place when root
  // is serialised.
  jsonio::value& stage_map = root.members["stages"] = object();
  for (std::size_t i = 0; i < stage_names.size(); ++i) {
    jsonio::value st = object();
    st.members["count"] = number(static_cast<double>(s.stages[i].count));
    st.members["p50_ms"] = optional_number(s.stages[i].p50_ms);
    st.members["p90_ms"] = optional_number(s.stages[i].p90_ms);
    st.members["p99_ms"] = optional_number(s.stages[i].p99_ms);
    stage_map.members[std::string(stage_names[i])] = std::move(st);
  }
  std::string out;
  jsonio::append_value(out, root);
  return out + "\n";
}

}  // namespace report
