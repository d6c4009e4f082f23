// The service's own figures for the metrics listener: their names and labels, and the calls
// that count them where things happen. Counting is an integer add on the event loop's thread;
// nothing here names a user, a ticket, a cookie, an address, a deployment or a key.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "metrics/registry.hpp"

namespace httpd {
class server;
}

namespace relay {

// How a numbered speech request ended.
enum class ending {
  relayed,  // the model's reply went out whole
  refused,  // one of the service's JSON refusals
  cut,      // the reply's head went out, its body was cut short
};

// The points of a request's timing lines, from its start.
enum class stage { deploymentResponse, deploymentSelected, modelResponse, audioReceived, finished };

class speechFigures {
 public:
  speechFigures();

  void requestStarted() { inFlight_->add(); }
  // Counted by how it ended, when that is known, with the status the browser got.
  void requestEnded(std::optional<ending> e, int status);
  void unknownRoute() { unknownRoute_->add(); }
  void reached(stage s, std::chrono::nanoseconds sinceStart) {
    stages_[static_cast<std::size_t>(s)]->observe(sinceStart.count());
  }
  void audioRelayed(std::size_t bytes) { audioBytes_->add(bytes); }
  void lookupConnectionOpened() { lookupConnections_->add(); }
  void modelConnectionOpened() { modelConnections_->add(); }
  // The browser connections and the accepts that waited for descriptors, read from the server.
  void watch(const httpd::server& s);

  // Every figure in the text format, the process's own with them.
  std::string text() const { return registry_.text(); }

 private:
  metrics::registry registry_;
  metrics::family<metrics::counter>* requests_;
  metrics::counter* unknownRoute_;
  metrics::gauge* inFlight_;
  std::array<metrics::histogram*, 5> stages_;
  metrics::counter* audioBytes_;
  metrics::counter* lookupConnections_;
  metrics::counter* modelConnections_;
};

// The process's one set, used on the event loop's thread.
speechFigures& figures();

}  // namespace relay
