/*
 * Picks timing lines out of the service's log, numbers them and writes them out as JSON. Parsing
 * is all or nothing: a line that fails a check leaves the log and its counter untouched. A reader
 * polls by passing the last reply's "next" back as since, which works because the numbers keep
 * growing while old lines are dropped.
 */
#include "demo/box/diag_log.hpp"

#include <charconv>

#include "json/writer.hpp"

namespace demo_box {

namespace {

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character that does not fit, so "12ms" parses as 12 and is
  // turned down here because ptr stops short of the end.
  return !text.empty() && ec == std::errc{} && ptr == text.data() + text.size();
}

}  // namespace

std::optional<diag_entry> parse_diag_line(std::string_view line) {
  constexpr std::string_view marker = "[SpeechDiag] ";
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + marker.size());
  diag_entry e;
  bool have_request = false, have_elapsed = false;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    std::string_view token = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
    if (token.empty()) continue;
    const std::size_t eq = token.find('=');
    // A word without "=" rejects the whole line, while an unknown key is skipped and a repeated
    // one overwrites the earlier value.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = token.substr(0, eq), value = token.substr(eq + 1);
    if (key == "request") {
      if (!parse_number(value, e.request)) return std::nullopt;
      have_request = true;
    } else if (key == "stage") {
      e.stage = value;
    } else if (key == "status") {
      int s = 0;
      if (!parse_number(value, s)) return std::nullopt;
      e.status = s;
    } else if (key == "elapsed_ms") {
      if (!parse_number(value, e.elapsed_ms)) return std::nullopt;
      have_elapsed = true;
    } else if (key == "last_stage") {
      e.last_stage = std::string(value);
    }
  }
  if (!have_request || e.stage.empty()) return std::nullopt;
  if (!have_elapsed && e.stage != "start") return std::nullopt;
  return e;
}

bool diag_log::add(std::string_view line) {
  auto e = parse_diag_line(line);
  if (!e) return false;
  e->seq = next_++;
  lines_.push_back(std::move(*e));
  while (lines_.size() > keep_) lines_.pop_front();
  return true;
}

std::string diag_log::json(std::optional<std::uint64_t> since) const {
  std::string out = "{\"next\":" + std::to_string(next_) + ",\"lines\":[";
  bool first = true;
  if (since)
    for (const auto& e : lines_) {
      if (e.seq < *since) continue;
      if (!first) out += ',';
      first = false;
      out += "{\"seq\":" + std::to_string(e.seq) + ",\"request\":" + std::to_string(e.request) + ",\"stage\":";
      jsonio::append_string(out, e.stage);
      if (e.status) out += ",\"status\":" + std::to_string(*e.status);
      out += ",\"elapsedMs\":" + std::to_string(e.elapsed_ms);
      if (e.last_stage) {
        out += ",\"lastStage\":";
        jsonio::append_string(out, *e.last_stage);
      }
      out += '}';
    }
  out += "]}";
  return out;
}

}  // namespace demo_box
