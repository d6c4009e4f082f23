/*
 * Builds the SVG page as one string, appended from top to bottom. The requests are first reduced
 * to points, one for each with a first-audio time; from these come the percentiles, the axes and
 * then the two panels. An axis pairs a linear scale with labelled ticks, and data is placed
 * through that scale, so marks, bars and grid agree. The points hold pointers into the caller's
 * requests, which must stay in place while drawing. With no points the page ends after the
 * headline and one sentence, since percentiles and extremes need a value.
 */
#include "report/svg_chart.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "report/summary.hpp"

namespace report {

namespace {

constexpr double page_width = 960, page_height = 740;

struct box {
  double left, top, right, bottom;
};
constexpr box scatter_box{90, 112, 820, 372};
constexpr box histogram_box{90, 486, 820, 660};

constexpr std::string_view ink = "#1f2328", muted = "#59636e", grid = "#e6e8eb", dot = "#2f6db5",
                           bar = "#4a8fd4", p50_colour = "#d9822b", p90_colour = "#c23b3b";

// A linear map from data to page coordinates.
struct scale {
  // d0 and d1 are the data ends, r0 and r1 the page positions they land on. Page y grows
  // downwards, so vertical axes pass the bottom as r0: with 0 to 1500 on 372 to 112, 750 lands on
  // 242. d0 and d1 must differ, or the map divides by 0; the axes built here see to that.
  double d0, d1, r0, r1;
  double operator()(double v) const { return r0 + (v - d0) / (d1 - d0) * (r1 - r0); }
};

struct axis {
  scale map;
  std::vector<std::pair<double, std::string>> ticks;  // data value and its label
  std::string title;
};

struct point {
  double x;  // seconds of the date prefix, or place in the log
  std::int64_t ms;
  const request* r;
};

std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

// The string goes in as it stands, without escaping, so it must not hold < or &. What is passed
// here is fixed wording, digits and dates.
std::string text(double x, double y, std::string_view s, std::string_view attributes = {}) {
  std::string out = "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\"";
  if (!attributes.empty()) out += " " + std::string(attributes);
  return out + ">" + std::string(s) + "</text>\n";
}

std::string line(double x1, double y1, double x2, double y2, std::string_view attributes) {
  return "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" + num(y2) + "\" " +
         std::string(attributes) + "/>\n";
}

std::string stroke(std::string_view colour, std::string_view extra = {}) {
  std::string out = "stroke=\"" + std::string(colour) + "\"";
  if (!extra.empty()) out += " " + std::string(extra);
  return out;
}

// 1, 2 or 5 times a power of ten, the smallest that cuts `span` into at most `parts` steps.
double nice_step(double span, double parts) {
  // The 1e-9 keeps the logarithm finite for a span of 0. A span of 1230 in 5 parts gives raw 246
  // and magnitude 100, so 100 and 200 are too small and 500 is returned. For raw 700 none of the
  // three is enough and the result is 1000.
  double raw = std::max(span, 1e-9) / parts;
  double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (m * magnitude >= raw) return m * magnitude;
  return 10 * magnitude;
}

// Gives the multiples of step between from and to, both ends included; the 1e-9 slack keeps an end
// that a rounding error would push out. Step 500 from 0 to 1500 gives 0, 500, 1000 and 1500.
std::vector<std::pair<double, std::string>> ticks_every(double step, double from, double to) {
  std::vector<std::pair<double, std::string>> out;
  // Every step drawn is a whole number (milliseconds, seconds, counts, places in the log).
  for (double v = std::ceil(from / step - 1e-9) * step; v <= to + 1e-9; v += step)
    out.emplace_back(v, std::to_string(std::llround(v)));
  return out;
}

// Milliseconds upwards from 0, with a little room above the largest value.
axis ms_axis(std::int64_t largest, double r0, double r1, std::string title) {
  // A largest value of 1230 gives step 500 and top ceil(1279.2 / 500) * 500 = 1500. Taking 0 as 1
  // keeps the axis from collapsing when every time is 0.
  double step = std::max(1.0, nice_step(std::max<double>(largest, 1), 5));
  double top = std::ceil(std::max<double>(largest, 1) * 1.04 / step) * step;
  return {{0, top, r0, r1}, ticks_every(step, 0, top), std::move(title)};
}

// The date prefix's date and clock: "2025/03/14" and "09:05:30".
std::string date_of(std::int64_t t) {
  using namespace std::chrono;
  // Floor goes to the earlier day, so -1 falls on 1969/12/31 and agrees with clock_of, which gives
  // it 23:59:59.
  year_month_day d{floor<days>(sys_seconds{seconds{t}})};
  char b[16];
  std::snprintf(b, sizeof b, "%04d/%02u/%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return b;
}

std::string clock_of(std::int64_t t, bool with_seconds) {
  std::int64_t s = ((t % 86400) + 86400) % 86400;
  char b[16];
  if (with_seconds)
    std::snprintf(b, sizeof b, "%02d:%02d:%02d", int(s / 3600), int(s / 60 % 60), int(s % 60));
  else
    std::snprintf(b, sizeof b, "%02d:%02d", int(s / 3600), int(s / 60 % 60));
  return b;
}

// Clock-aligned ticks (whole minutes, hours, days) over the requests' times.
axis time_axis(double t0, double t1) {
  // A span under a minute, down to a single request with t0 equal to t1, is widened to a minute
  // about its middle, so the scale has a width to divide by.
  if (t1 - t0 < 60) {
    double middle = (t0 + t1) / 2;
    t0 = middle - 30;
    t1 = middle + 30;
  }
  // The dates named are the requests' own, not those of the margins.
  std::string first = date_of(std::int64_t(t0)), last = date_of(std::int64_t(t1));
  double pad = (t1 - t0) * 0.03;
  t0 -= pad;
  t1 += pad;
  static constexpr double steps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
  // The fallback when even daily ticks are too many, worked out in days so that it is a whole
  // number of them: 30 days with margins are 31.8, and 31.8 / 6 = 5.3 gives 10 days.
  double step = 86400 * nice_step((t1 - t0) / 86400, 6);
  // Takes the finest step that cuts the span into at most 7 parts: 10 hours with margins are 38160
  // s, which is 10.6 parts at 3600 but 5.3 at 7200, so a tick every two hours.
  for (double s : steps)
    if ((t1 - t0) / s <= 7) {
      step = s;
      break;
    }
  axis a{{t0, t1, scatter_box.left, scatter_box.right}, {}, {}};
  // Multiples of step counted from 1970 fall on the local clock's whole hours and midnights
  // because the log's local time was read as UTC.
  for (auto& [v, label] : ticks_every(step, t0, t1)) {
    std::int64_t t = std::llround(v);
    label = clock_of(t, step < 60);
    if (first != last && step >= 3600) label = date_of(t).substr(5) + " " + label;
    a.ticks.emplace_back(v, label);
  }
  a.title = "time of the request, the log's local clock (" + first + (first == last ? "" : " to " + last) + ")";
  return a;
}

axis order_axis(std::size_t requests) {
  double n = static_cast<double>(requests);
  // Half a place of margin at either end keeps the outer circles off the edges and gives a single
  // request an axis of non-zero width.
  axis a{{0.5, n + 0.5, scatter_box.left, scatter_box.right}, {}, {}};
  double step = std::max(1.0, nice_step(n, 6));
  // Places count from 1, so there is no tick at 0: 50 requests give step 10 and ticks at 1, 10, 20
  // and so on to 50. At step 1 the loop already yields place 1.
  if (step > 1) a.ticks.emplace_back(1, "1");
  for (auto& tick : ticks_every(step, step, n)) a.ticks.push_back(tick);
  a.title = "requests in the order of the log (its lines carry no date to place them in time)";
  return a;
}

// Horizontal grid lines and labels for a vertical axis, and its title turned upright.
std::string vertical_axis(const axis& a, const box& b) {
  std::string out;
  for (const auto& [v, label] : a.ticks) {
    double y = a.map(v);
    out += line(b.left, y, b.right, y, stroke(grid));
    out += text(b.left - 8, y + 4, label, "text-anchor=\"end\" font-size=\"12\"");
  }
  double middle = (b.top + b.bottom) / 2;
  out += text(0, 0, a.title,
              "transform=\"translate(" + num(b.left - 56) + " " + num(middle) + ") rotate(-90)\" text-anchor=\"middle\"");
  return out + line(b.left, b.top, b.left, b.bottom, stroke(muted));
}

std::string horizontal_axis(const axis& a, const box& b) {
  std::string out = line(b.left, b.bottom, b.right, b.bottom, stroke(muted));
  for (const auto& [v, label] : a.ticks) {
    double x = a.map(v);
    out += line(x, b.bottom, x, b.bottom + 5, stroke(muted));
    out += text(x, b.bottom + 20, label, "text-anchor=\"middle\" font-size=\"12\"");
  }
  return out + text((b.left + b.right) / 2, b.bottom + 44, a.title, "text-anchor=\"middle\"");
}

struct percentiles {
  std::int64_t p50, p90, p99;
};

// The p50 and p90 lines across the scatter, labelled beyond its right edge; the two labels
// keep apart when the values are close.
std::string percentile_lines(const percentiles& p, const scale& y) {
  // Page y grows downwards, so p90's label belongs above p50's and is raised until it is at least
  // 16 clear: values at 300 and 295 put the labels at 300 and 284. Only the labels move; the lines
  // stay at their true values.
  double y50 = y(double(p.p50)), y90 = std::min(y(double(p.p90)), y50 - 16);
  std::string out;
  out += line(scatter_box.left, y(double(p.p50)), scatter_box.right, y(double(p.p50)),
              stroke(p50_colour, "stroke-width=\"1.5\" stroke-dasharray=\"6 4\""));
  out += line(scatter_box.left, y(double(p.p90)), scatter_box.right, y(double(p.p90)),
              stroke(p90_colour, "stroke-width=\"1.5\" stroke-dasharray=\"6 4\""));
  out += text(scatter_box.right + 8, y50 + 4, "p50 " + std::to_string(p.p50) + " ms",
              "font-size=\"13\" fill=\"" + std::string(p50_colour) + "\"");
  out += text(scatter_box.right + 8, y90 + 4, "p90 " + std::to_string(p.p90) + " ms",
              "font-size=\"13\" fill=\"" + std::string(p90_colour) + "\"");
  return out;
}

// A dashed line between two neighbouring points of different runs.
std::string restart_marks(const std::vector<point>& points, const scale& x) {
  std::string out;
  for (std::size_t i = 1; i < points.size(); ++i) {
    // A run without a point gets no mark of its own: neighbours from runs 0 and 2 share one line.
    // With x values of 100 and 160 it stands at 130.
    if (points[i].r->run == points[i - 1].r->run) continue;
    double at = x((points[i - 1].x + points[i].x) / 2);
    out += line(at, scatter_box.top, at, scatter_box.bottom, stroke(muted, "stroke-dasharray=\"2 3\""));
    out += text(at, scatter_box.top - 6, "restart", "text-anchor=\"middle\" font-size=\"11\" fill=\"" +
                                                        std::string(muted) + "\"");
  }
  return out;
}

std::string scatter(const std::vector<point>& points, const axis& x, const axis& y, const percentiles& p) {
  std::string out = vertical_axis(y, scatter_box) + horizontal_axis(x, scatter_box);
  out += restart_marks(points, x.map);
  // Many points: smaller and fainter, so that where they crowd still shows; and no tooltip each,
  // which would double the file.
  bool many = points.size() > 2000;
  out += "<g fill=\"" + std::string(dot) + "\" fill-opacity=\"" + (many ? "0.35" : "0.7") + "\">\n";
  for (const point& pt : points) {
    out += "<circle class=\"point\" data-ms=\"" + std::to_string(pt.ms) + "\" cx=\"" + num(x.map(pt.x)) +
           "\" cy=\"" + num(y.map(double(pt.ms))) + "\" r=\"" + (many ? "2" : "3.5") + "\">";
    if (!many)
      out += "<title>request " + std::to_string(pt.r->number) + " of run " + std::to_string(pt.r->run + 1) + ": " +
             std::to_string(pt.ms) + " ms</title>";
    out += "</circle>\n";
  }
  return out + "</g>\n" + percentile_lines(p, y.map);
}

// The p50 and p90 as dashed lines through the bars, named above them; close together, the
// names part to either side.
std::string histogram_marks(const percentiles& p, const scale& x) {
  double x50 = x(double(p.p50)), x90 = x(double(p.p90));
  // Less than 36 apart, p50's name ends at its line and p90's starts at its own. p90 is never left
  // of p50, as its rank is never lower.
  bool close = x90 - x50 < 36;
  std::string out;
  for (auto [at, name, colour, anchor] : {std::tuple{x50, "p50", p50_colour, close ? "end" : "middle"},
                                          std::tuple{x90, "p90", p90_colour, close ? "start" : "middle"}}) {
    out += line(at, histogram_box.top, at, histogram_box.bottom, stroke(colour, "stroke-width=\"1.5\" stroke-dasharray=\"6 4\""));
    out += text(at, histogram_box.top - 6, name, "text-anchor=\"" + std::string(anchor) + "\" font-size=\"11\" fill=\"" +
                                                   std::string(colour) + "\"");
  }
  return out;
}

std::string histogram(const std::vector<point>& points, const percentiles& p) {
  std::int64_t largest = 0;
  for (const point& pt : points) largest = std::max(largest, pt.ms);
  // Whole milliseconds, as the log writes them.
  double width = std::max(1.0, nice_step(double(largest) + 1, 24));
  // The + 1 inside nice_step holds the bins to 24 at most. A largest value of 1200 gives 1201 / 24
  // = 50.04, so width 100 and 13 bins; 1200 / 24 would give width 50 and a 25th bin for the last
  // value.
  std::vector<std::size_t> bins(static_cast<std::size_t>(double(largest) / width) + 1);
  for (const point& pt : points) ++bins[static_cast<std::size_t>(double(pt.ms) / width)];
  std::size_t most = *std::max_element(bins.begin(), bins.end());
  // Room above the tallest bar for its count.
  double count_step = std::max(1.0, nice_step(double(most), 4));
  double count_top = std::ceil(double(most) * 1.12 / count_step) * count_step;
  axis y{{0, count_top, histogram_box.bottom, histogram_box.top}, ticks_every(count_step, 0, count_top), "requests"};
  double span = width * double(bins.size());
  axis x{{0, span, histogram_box.left, histogram_box.right}, ticks_every(nice_step(span, 8), 0, span),
         "first audio, ms after the request's start (bins of " + std::to_string(std::llround(width)) + " ms)"};
  std::string out = vertical_axis(y, histogram_box) + horizontal_axis(x, histogram_box);
  double bar_width = x.map(width) - x.map(0);
  out += "<g fill=\"" + std::string(bar) + "\">\n";
  for (std::size_t i = 0; i < bins.size(); ++i) {
    if (bins[i] == 0) continue;
    double left = x.map(width * double(i)), top = y.map(double(bins[i]));
    out += "<rect class=\"bar\" data-count=\"" + std::to_string(bins[i]) + "\" x=\"" + num(left + 1) + "\" y=\"" +
           num(top) + "\" width=\"" + num(std::max(bar_width - 2, 1.0)) + "\" height=\"" +
           num(histogram_box.bottom - top) + "\"/>\n";
    if (bar_width >= 18)
      out += text(left + bar_width / 2, top - 4, std::to_string(bins[i]),
                  "text-anchor=\"middle\" font-size=\"11\" fill=\"" + std::string(ink) + "\"");
  }
  out += "</g>\n";
  return out + histogram_marks(p, x.map);
}

// Requests that reached line 5, placed in time when every one of them can be.
std::vector<point> first_audio_points(const std::vector<request>& requests, bool& in_time) {
  std::vector<point> out;
  in_time = true;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const request& r = requests[i];
    if (!r.elapsed_ms[audio_received]) continue;
    in_time = in_time && r.time.has_value();
    // The place counts skipped requests too, to match order_axis, which spans the whole log. Times
    // replace places only when every point has one, as the two units cannot share an axis.
    out.push_back({double(i + 1), *r.elapsed_ms[audio_received], &r});
  }
  if (in_time)
    for (point& pt : out) pt.x = double(*pt.r->time);
  return out;
}

percentiles percentiles_of(const std::vector<point>& points) {
  // Only this copy is sorted, as nearest_rank needs; the points stay in log order, which
  // restart_marks relies on to compare neighbours.
  std::vector<std::int64_t> ms;
  for (const point& pt : points) ms.push_back(pt.ms);
  std::sort(ms.begin(), ms.end());
  return {nearest_rank(ms, 50), nearest_rank(ms, 90), nearest_rank(ms, 99)};
}

// Leaves the svg element open; both returns of first_audio_svg close it.
std::string page_start() {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(page_width) + "\" height=\"" + num(page_height) +
         "\" viewBox=\"0 0 " + num(page_width) + " " + num(page_height) +
         "\" font-family=\"'DejaVu Sans', 'Segoe UI', Roboto, Helvetica, Arial, sans-serif\" font-size=\"13\" fill=\"" +
         std::string(ink) + "\">\n<title>First audio of the speech requests</title>\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
}

std::string headline(std::size_t reached, std::size_t requests, std::size_t runs) {
  std::string out = text(page_width / 2, 34, "How soon the model's first audio arrived",
                         "text-anchor=\"middle\" font-size=\"20\" font-weight=\"bold\"");
  std::string sub = std::to_string(reached) + " of " + std::to_string(requests) +
                    (requests == 1 ? " request" : " requests") + " reached first audio (line 5), over " + std::to_string(runs) +
                    (runs == 1 ? " run" : " runs") + " of the service";
  return out + text(page_width / 2, 58, sub, "text-anchor=\"middle\" font-size=\"14\" fill=\"" + std::string(muted) + "\"");
}

std::string panel_title(const box& b, std::string_view title) {
  return text(b.left, b.top - 26, title, "font-size=\"15\" font-weight=\"bold\"");
}

}  // namespace

std::string first_audio_svg(const std::vector<request>& requests) {
  bool in_time = false;
  std::vector<point> points = first_audio_points(requests, in_time);
  // Run numbers only rise in log order, so the last request has the highest.
  std::size_t runs = requests.empty() ? 0 : requests.back().run + 1;
  std::string out = page_start() + headline(points.size(), requests.size(), runs);
  if (points.empty()) {
    out += text(page_width / 2, page_height / 2, "No request in this log reached first audio.",
                "text-anchor=\"middle\" font-size=\"16\"");
    return out + "</svg>\n";
  }
  percentiles p = percentiles_of(points);
  // Both ends are searched for because log order need not be time order: a local clock can be set
  // back.
  auto [lo, hi] = std::minmax_element(points.begin(), points.end(), [](auto& a, auto& b) { return a.x < b.x; });
  axis x = in_time ? time_axis(lo->x, hi->x) : order_axis(requests.size());
  std::int64_t largest = std::max_element(points.begin(), points.end(), [](auto& a, auto& b) { return a.ms < b.ms; })->ms;
  axis y = ms_axis(largest, scatter_box.bottom, scatter_box.top, "first audio, ms");
  out += panel_title(scatter_box, in_time ? "Each request's first audio over time" : "Each request's first audio, in log order");
  out += scatter(points, x, y, p);
  out += panel_title(histogram_box, "How many requests waited how long (p50 " + std::to_string(p.p50) + " ms, p90 " +
                                        std::to_string(p.p90) + " ms, p99 " + std::to_string(p.p99) + " ms)");
  out += histogram(points, p);
  return out + "</svg>\n";
}

}  // namespace report
