// Replies and speech diagnostics: the one shape of every refusal, the request counter and the
// per-request timing lines.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/figures.hpp"
#include "proxy/refusal.hpp"
#include "server/server.hpp"

namespace relay {

namespace net = boost::asio;

// Numbers of accepted speech requests: the first is 1, none is ever reused.
extern std::atomic<std::uint64_t> speechRequests;

// {"error":<message>} and a line feed.
std::string errorBody(std::string_view message);

// Refuses the request: status, "Content-Type: application/json" and the error body. A failed
// write is ignored; the caller stops handling the request.
net::awaitable<void> failure(httpd::reply& w, refusal why);

// Whole milliseconds, the remainder discarded.
std::int64_t elapsedMS(std::chrono::nanoseconds elapsed);

// Diagnostics of one speech request. Constructing it numbers the request, takes its start
// instant and writes line 1; destroying it writes line 6, however the request ends. Each line
// from the second on also counts in the service's figures, and so does how the request ended.
class speechDiag {
 public:
  speechDiag();
  ~speechDiag();
  speechDiag(const speechDiag&) = delete;
  speechDiag& operator=(const speechDiag&) = delete;

  void deploymentResponse(int status);  // line 2
  void deploymentSelected();            // stage "deployment-selected", line 3
  void modelResponse(int status);       // stage "model-response", line 4
  void audioReceived();                 // line 5

  void setStage(std::string_view s) { stage = s; }
  // How the request ends, as far as is known: the last call before the end counts.
  void ends(ending e, int status) {
    ending_ = e;
    endingStatus_ = status;
  }

  std::uint64_t requestID;
  std::chrono::steady_clock::time_point started;
  std::string stage = "start";

 private:
  // The time since the start, counted at `s` in the figures.
  std::chrono::nanoseconds reach(relay::stage s) const;
  std::string prefix() const;

  std::optional<ending> ending_;
  int endingStatus_ = 0;
};

}  // namespace relay
