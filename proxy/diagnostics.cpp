/*
 * Builds the JSON refusals sent to browsers and writes the timed log lines of a speech request. A
 * speechDiag lives as long as its request: the constructor takes a number and a start instant, the
 * stage calls measure from that instant, and the destructor reports the end. Durations come from
 * reach, which also feeds the shared figures, so a log line and the metrics hold the same
 * measurement.
 */
#include "proxy/diagnostics.hpp"

#include "base/log.hpp"
#include "json/writer.hpp"

namespace relay {

std::atomic<std::uint64_t> speechRequests{0};

std::string errorBody(std::string_view message) { return jsonio::error_object(message); }

net::awaitable<void> failure(httpd::reply& w, refusal why) {
  w.set("Content-Type", "application/json");
  co_await w.send(why.status, errorBody(why.message));
}

// Integer division: 1'999'999 ns gives 1.
std::int64_t elapsedMS(std::chrono::nanoseconds elapsed) { return elapsed.count() / 1'000'000; }

// fetch_add returns the count before the addition, hence the + 1. Relaxed order is enough, since
// no other data is published through the counter.
speechDiag::speechDiag()
    : requestID(speechRequests.fetch_add(1, std::memory_order_relaxed) + 1),
      started(std::chrono::steady_clock::now()) {
  figures().requestStarted();
  logx::line(prefix() + " stage=start");
}

speechDiag::~speechDiag() {
  // The relay:: is needed because the member stage hides the enum of that name.
  auto elapsed = reach(relay::stage::finished);
  figures().requestEnded(ending_, endingStatus_);
  logx::line(prefix() + " stage=finished last_stage=" + stage + " elapsed_ms=" + std::to_string(elapsedMS(elapsed)));
}

// Leaves the member stage alone, so a request that ends right after this still reports
// last_stage=start.
void speechDiag::deploymentResponse(int status) {
  auto elapsed = reach(relay::stage::deploymentResponse);
  logx::line(prefix() + " stage=deployment-response status=" + std::to_string(status) +
             " elapsed_ms=" + std::to_string(elapsedMS(elapsed)));
}

void speechDiag::deploymentSelected() {
  auto elapsed = reach(relay::stage::deploymentSelected);
  stage = "deployment-selected";
  logx::line(prefix() + " stage=" + stage + " elapsed_ms=" + std::to_string(elapsedMS(elapsed)));
}

void speechDiag::modelResponse(int status) {
  auto elapsed = reach(relay::stage::modelResponse);
  stage = "model-response";
  logx::line(prefix() + " stage=" + stage + " status=" + std::to_string(status) +
             " elapsed_ms=" + std::to_string(elapsedMS(elapsed)));
}

void speechDiag::audioReceived() {
  auto elapsed = reach(relay::stage::audioReceived);
  logx::line(prefix() + " stage=audio-received elapsed_ms=" + std::to_string(elapsedMS(elapsed)));
}

std::chrono::nanoseconds speechDiag::reach(relay::stage s) const {
  auto elapsed = std::chrono::steady_clock::now() - started;
  figures().reached(s, elapsed);
  return elapsed;
}

std::string speechDiag::prefix() const { return "[SpeechDiag] request=" + std::to_string(requestID); }

}  // namespace relay
