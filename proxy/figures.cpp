/*
 * Sets up the service's metrics and counts the end of each request. The constructor registers the
 * figures in one registry and keeps pointers to them, so that counting needs no lookup by name;
 * only an ending picks its labels when it happens. Connection numbers of the server are not
 * counted here but read through callbacks.
 */
#include "proxy/figures.hpp"

#include <charconv>

#include "metrics/process.hpp"
#include "server/server.hpp"

namespace relay {

namespace {

using namespace std::chrono_literals;

// 1 ms to 300 s: the lookups take milliseconds, first audio a second or more, a long text's
// whole stream minutes.
std::vector<std::int64_t> stageBounds() {
  // The mixed units all become nanoseconds here, so 2500us comes out of count() as 2'500'000, the
  // unit in which reached() observes.
  std::vector<std::chrono::nanoseconds> bounds{1ms, 2500us, 5ms, 10ms, 25ms, 50ms, 100ms, 250ms, 500ms,
                                               1s,  2500ms, 5s,  10s,  25s,  50s,  100s,  300s};
  std::vector<std::int64_t> out;
  for (auto b : bounds) out.push_back(b.count());
  return out;
}

constexpr std::string_view endingName(ending e) {
  switch (e) {
    case ending::relayed: return "relayed";
    case ending::refused: return "refused";
    case ending::cut: return "cut";
  }
  return "";
}

}  // namespace

speechFigures::speechFigures() {
  metrics::registry& r = registry_;
  requests_ = &r.counters("speech_requests_total",
                          "Speech requests that have ended, by how they ended and the status of their reply.",
                          {"outcome", "status"});
  unknownRoute_ = &r.add_counter("speech_unknown_route_total", "Requests refused because they asked for another route.");
  inFlight_ = &r.add_gauge("speech_requests_in_flight", "Speech requests being handled.");
  // Bounds and observations are nanoseconds; 1e9 is how many of them make the second that the name
  // promises.
  auto& stages = r.histograms("speech_stage_seconds", "Time from a speech request's start to each of its stages.",
                              {"stage"}, stageBounds(), 1e9);
  // The order must follow enum stage, because reached() uses the enum value as the index:
  // audioReceived is 3 and lands on "audio_received".
  const char* stageNames[] = {"deployment_response", "deployment_selected", "model_response", "audio_received",
                              "finished"};
  for (std::size_t i = 0; i < stages_.size(); ++i) stages_[i] = &stages.with({stageNames[i]});
  audioBytes_ = &r.add_counter("speech_audio_bytes_total", "Bytes of the models' reply bodies relayed to browsers.");
  auto& opened = r.counters("speech_outbound_connections_opened_total",
                            "Connections opened to the lookup services and to the models.", {"kind"});
  lookupConnections_ = &opened.with({"lookup"});
  modelConnections_ = &opened.with({"model"});
  metrics::add_process_figures(r);
}

void speechFigures::requestEnded(std::optional<ending> e, int status) {
  // Done before the early return, so that the gauge balances requestStarted() even when no ending
  // was set.
  inFlight_->sub();
  if (!e) return;
  // Room for any 32-bit int: -2147483648 takes 11 characters. to_chars writes no terminating zero,
  // so the text's length comes from written.ptr.
  char digits[12];
  auto written = std::to_chars(digits, digits + sizeof digits, status);
  requests_->with({endingName(*e), std::string_view(digits, written.ptr)}).add();
}

// Both callbacks hold a reference to s, so the server must outlive any later reading of these
// figures.
void speechFigures::watch(const httpd::server& s) {
  registry_.add_read("speech_browser_connections", "Browser connections open.", metrics::kind::gauge,
                     [&s] { return static_cast<double>(s.open_connections()); });
  registry_.add_read("speech_accept_waits_total",
                     "Times accepting browser connections waited because the descriptor budget was full.",
                     metrics::kind::counter, [&s] { return static_cast<double>(s.accept_waits()); });
}

speechFigures& figures() {
  static speechFigures f;
  return f;
}

}  // namespace relay
