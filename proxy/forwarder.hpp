// The streaming forwarder: sends the speech request to the model and relays the model's reply to
// the browser as it arrives, every chunk written and flushed at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "client/client.hpp"
#include "proxy/diagnostics.hpp"
#include "proxy/lookup_records.hpp"
#include "proxy/upstream_target.hpp"
#include "server/server.hpp"

namespace relay {

namespace net = boost::asio;

// The model's reply body, counted as it is read: the first time more than 44 bytes have
// arrived, the request's first-audio line is written.
class measuredAudio {
 public:
  measuredAudio(outbound::reply& body, speechDiag& diag)
      : body_(body), diag_(diag), requestID(diag.requestID), started(diag.started) {}

  // Only what has arrived already: would_block when that is nothing.
  net::awaitable<std::pair<outbound::error_code, std::size_t>> Read(char* buffer, std::size_t size);
  void Close() {}  // the reply closes its connection, or pools it, when read to its end

 private:
  void count(std::size_t n);

  outbound::reply& body_;
  speechDiag& diag_;

 public:
  const std::uint64_t requestID;
  const std::chrono::steady_clock::time_point started;
  std::int64_t bytes = 0;
  bool firstAudio = false;
};

// What the pipeline hands over to the forwarder for one request.
struct forwardJob {
  const target* upstream = nullptr;
  std::string contentType;
  std::string apiKey;
  std::string_view rebuiltBody;  // the request body to send instead of the browser's, when set
  bool useRebuiltBody = false;
};

// Performs the exchange with the model over `transport` and writes the browser's reply. Returns
// when the relay has ended, however it ended; a refusal when the model gave no reply to relay,
// so nothing has been written yet.
net::awaitable<std::optional<refusal>> forwardSpeech(httpd::reply& w, httpd::request& r, outbound::client& transport,
                                   const forwardJob& job, speechDiag& diag, outbound::cancel_binding cancel);

// Removes the hop-by-hop headers of a reply: those named in its Connection header, then the
// fixed set. Returns the trailer names the reply announced.
std::string dropHopByHop(http1::fields& headers);

}  // namespace relay
