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

std::int64_t elapsedMS(std::chrono::nanoseconds elapsed) { return elapsed.count() / 1'000'000; }

speechDiag::speechDiag()
    : requestID(speechRequests.fetch_add(1, std::memory_order_relaxed) + 1),
      started(std::chrono::steady_clock::now()) {
  logx::line(prefix() + " stage=start");
}

speechDiag::~speechDiag() {
  logx::line(prefix() + " stage=finished last_stage=" + stage + " elapsed_ms=" + std::to_string(elapsed()));
}

void speechDiag::deploymentResponse(int status) {
  logx::line(prefix() + " stage=deployment-response status=" + std::to_string(status) +
             " elapsed_ms=" + std::to_string(elapsed()));
}

void speechDiag::deploymentSelected() {
  stage = "deployment-selected";
  logx::line(prefix() + " stage=" + stage + " elapsed_ms=" + std::to_string(elapsed()));
}

void speechDiag::modelResponse(int status) {
  stage = "model-response";
  logx::line(prefix() + " stage=" + stage + " status=" + std::to_string(status) +
             " elapsed_ms=" + std::to_string(elapsed()));
}

void speechDiag::audioReceived() {
  logx::line(prefix() + " stage=audio-received elapsed_ms=" + std::to_string(elapsed()));
}

std::int64_t speechDiag::elapsed() const { return elapsedMS(std::chrono::steady_clock::now() - started); }

std::string speechDiag::prefix() const { return "[SpeechDiag] request=" + std::to_string(requestID); }

}  // namespace relay
