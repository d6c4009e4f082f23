#include "report/log_line.hpp"

#include <charconv>
#include <chrono>

namespace report {

namespace {

constexpr std::string_view diag_marker = "[SpeechDiag] ";
constexpr std::string_view restart_marker = "listening on ";

template <class Number>
std::optional<Number> whole_number(std::string_view text) {
  Number n{};
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The date prefix "YYYY/MM/DD HH:MM:SS ", taken off the front of `text` when it is there.
std::optional<std::int64_t> take_date(std::string_view& text) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (text.size() < shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return std::nullopt;
  }
  auto field = [&](std::size_t at, std::size_t len) { return *whole_number<int>(text.substr(at, len)); };
  using namespace std::chrono;
  year_month_day date{year{field(0, 4)}, month(static_cast<unsigned>(field(5, 2))),
                      day(static_cast<unsigned>(field(8, 2)))};
  int h = field(11, 2), m = field(14, 2), s = field(17, 2);
  if (!date.ok() || h > 23 || m > 59 || s > 60) return std::nullopt;
  text.remove_prefix(shape.size());
  return sys_days{date}.time_since_epoch().count() * 86400LL + h * 3600 + m * 60 + s;
}

std::optional<std::size_t> stage_index(std::string_view name) {
  for (std::size_t i = 0; i < stage_names.size(); ++i)
    if (stage_names[i] == name) return i;
  return std::nullopt;
}

struct fields {
  std::string_view request, stage, status, elapsed_ms, last_stage;
};

// Splits "key=value key=value ..."; false when a token has no value, as in a line cut short.
bool split_fields(std::string_view text, fields& f) {
  while (!text.empty()) {
    std::size_t space = text.find(' ');
    std::string_view token = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
    std::size_t eq = token.find('=');
    if (eq == std::string_view::npos || eq + 1 == token.size()) return false;
    std::string_view key = token.substr(0, eq), value = token.substr(eq + 1);
    if (key == "request") f.request = value;
    else if (key == "stage") f.stage = value;
    else if (key == "status") f.status = value;
    else if (key == "elapsed_ms") f.elapsed_ms = value;
    else if (key == "last_stage") f.last_stage = value;
  }
  return true;
}

// The fields after the marker; nullopt when one the stage writes is missing or unreadable.
std::optional<timing_line> read_timing(std::string_view text) {
  fields f;
  if (!split_fields(text, f)) return std::nullopt;
  timing_line t;
  auto request = whole_number<std::uint64_t>(f.request);
  if (!request) return std::nullopt;
  t.request = *request;
  if (f.stage == "start") return t;
  t.stage = stage_index(f.stage);
  t.elapsed_ms = whole_number<std::int64_t>(f.elapsed_ms);
  if (!t.stage || !t.elapsed_ms) return std::nullopt;
  if (*t.stage == deployment_response || *t.stage == model_response) {
    t.status = whole_number<int>(f.status);
    if (!t.status) return std::nullopt;
  }
  if (*t.stage == finished) {
    if (f.last_stage.empty()) return std::nullopt;
    t.last_stage = f.last_stage;
  }
  return t;
}

// The service's own start line, "listening on HOST:PORT" and perhaps how it came by the socket.
// Other programs start with "listening on" too (the demo's models: "listening on
// 10.99.0.2:8000, 7 voices, ..."); taken for a restart, their line would split the requests in
// flight in two.
bool service_listening(std::string_view text) {
  if (!text.starts_with(restart_marker)) return false;
  std::string_view address = text.substr(restart_marker.size());
  constexpr std::string_view handed = " (socket passed by the service manager)";
  if (address.ends_with(handed)) address.remove_suffix(handed.size());
  std::size_t colon = address.rfind(':');
  return colon != std::string_view::npos && colon > 0 && address.find(' ') == std::string_view::npos &&
         whole_number<unsigned short>(address.substr(colon + 1));
}

// Whether the journal's "name[pid" before "]: " names the service.
bool tagged_by_service(std::string_view tag) {
  std::size_t open = tag.rfind('[');
  if (open == std::string_view::npos) return false;
  std::string_view name = tag.substr(0, open);
  std::size_t space = name.rfind(' ');
  return (space == std::string_view::npos ? name : name.substr(space + 1)) == "speech-proxy";
}

log_line read_message(std::string_view text) {
  log_line out;
  std::optional<std::int64_t> time = take_date(text);
  if (service_listening(text)) {
    out.kind = line_kind::restart;
  } else if (text.starts_with(diag_marker)) {
    auto timing = read_timing(text.substr(diag_marker.size()));
    out.kind = timing ? line_kind::timing : line_kind::cut;
    if (timing) {
      out.timing = *timing;
      out.timing.time = time;
    }
  } else if (!text.empty() && diag_marker.starts_with(text)) {
    out.kind = line_kind::cut;  // cut inside the marker itself
  }
  return out;
}

}  // namespace

log_line read_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  log_line out = read_message(line);
  if (out.kind != line_kind::other) return out;
  // The journal's own formats put "speech-proxy[pid]: " before the service's line.
  std::size_t tag = line.find("]: ");
  if (tag == std::string_view::npos) return out;
  out = read_message(line.substr(tag + 3));
  // In a journal of several programs, another's start is no restart of the service.
  if (out.kind == line_kind::restart && !tagged_by_service(line.substr(0, tag))) out.kind = line_kind::other;
  return out;
}

}  // namespace report
