// An in-process service: the real server and pipeline on 127.0.0.1, its lookups pointed at
// stand-in services, a browser speaking raw bytes.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "proxy/diagnostics.hpp"
#include "proxy/pipeline.hpp"
#include "proxy/startup.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/stand_in_server.hpp"

namespace pipeline_testing {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing_support::header_field;
using testing_support::recorded_request;
using testing_support::scripted;
using testing_support::stand_in_reply;
using testing_support::stand_in_server;
using testing_support::wire_channel;

inline stand_in_reply json_reply(int status, std::string body) {
  stand_in_reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back(header_field{"Content-Type", "application/json"});
  return r;
}

inline std::unique_ptr<stand_in_server> stand_in(testing_support::request_handler h) {
  std::string error;
  auto s = stand_in_server::start({}, std::move(h), &error);
  EXPECT_TRUE(s) << error;
  return s;
}

// The standard lookups of a user whose settings choose deployment d1 of package "demo".
inline const std::string settingsOK =
    R"([{"config":{"ttsEngine":{"packageId":"cloud.ondrel.kovra.demo","deploymentId":"d1"},"audioFeatures":{"readAloud":true}}}])";

class service_fixture : public ::testing::Test {
 public:
  using answer = std::function<testing_support::handler_result(const recorded_request&, wire_channel&)>;

 protected:
  // Starts the service; `lookups` and `models` are the two profiles (tests shorten limits).
  void start(outbound::profile lookups = outbound::lookup_profile(), outbound::profile models = outbound::model_profile()) {
    settings = stand_in([this](const recorded_request& r, wire_channel& ch) { return settings_handler(r, ch); });
    internal = stand_in([this](const recorded_request& r, wire_channel& ch) { return deployments_handler(r, ch); });
    publicList = stand_in([this](const recorded_request& r, wire_channel& ch) { return deployments_handler(r, ch); });
    std::string settingsAt = settings->authority(), internalAt = internal->authority(), publicAt = publicList->authority();
    proxy = std::make_unique<relay::inferenceProxy>(
        std::make_unique<outbound::client>(server.io().get_executor(), lookups),
        [internalAt](std::string_view p) { return "http://" + internalAt + "/api/v1/deployments?pkg=" + std::string(p); },
        [publicAt](std::string_view p) { return "http://" + publicAt + "/api/v1/deployments?pkg=" + std::string(p); },
        [settingsAt](std::string_view uid) { return relay::settingsQueryURL(settingsAt, "mybox", uid); },
        std::make_unique<outbound::client>(server.io().get_executor(), models));
    proxy->voices = voiceLimits;
    ASSERT_TRUE(server.start(*proxy)) << server.error();
  }

  void TearDown() override { server.stop(); }

  // Sends one browser request and reads its reply.
  std::optional<testing_support::raw_reply> browse(const std::string& headers, const std::string& body = "{}") {
    testing_support::raw_connection c("127.0.0.1", server.port(), 15s);
    c.send("POST /audio-api/speech HTTP/1.1\r\nHost: box\r\n" + headers + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.read_reply();
  }

  void answerSettings(answer a) {
    std::lock_guard g(handlers_mutex);
    onSettings = std::move(a);
  }
  void answerDeployments(answer a) {
    std::lock_guard g(handlers_mutex);
    onDeployments = std::move(a);
  }
  static answer json(int status, std::string body) {
    return [status, body](const recorded_request&, wire_channel&) { return json_reply(status, body); };
  }

  // The replies of the stand-in lookups.
  std::function<testing_support::handler_result(const recorded_request&, wire_channel&)> onSettings =
      [](const recorded_request&, wire_channel&) { return json_reply(200, settingsOK); };
  std::function<testing_support::handler_result(const recorded_request&, wire_channel&)> onDeployments =
      [](const recorded_request&, wire_channel&) { return json_reply(200, "[]"); };

  std::unique_ptr<stand_in_server> settings, internal, publicList;
  testing_support::loopback_server server;  // its event loop outlives the proxy's clients
  std::unique_ptr<relay::inferenceProxy> proxy;
  relay::voiceLimits voiceLimits{};  // set before start() to shorten them

 private:
  testing_support::handler_result settings_handler(const recorded_request& r, wire_channel& ch) {
    std::lock_guard g(handlers_mutex);
    return onSettings(r, ch);
  }
  testing_support::handler_result deployments_handler(const recorded_request& r, wire_channel& ch) {
    std::lock_guard g(handlers_mutex);
    return onDeployments(r, ch);
  }

 protected:
  std::mutex handlers_mutex;
};

// The [SpeechDiag] lines of one request in a captured log.
inline std::vector<std::string> diag_lines(const std::string& log, std::uint64_t request) {
  std::vector<std::string> out;
  std::regex line("\\[SpeechDiag\\] request=" + std::to_string(request) + " ([^\n]*)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// Standard error redirected to a file for as long as this lives, readable at any moment: the
// process log can be watched while the service is still writing to it.
class stderr_capture {
 public:
  stderr_capture() {
    char path[] = "/tmp/speech-log-XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~stderr_capture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_;
};

// Runs `action` with standard error captured and returns what was logged once request `id` has
// written its last line (line 6 follows the reply, so it may come a moment later), or after 5 s.
inline std::string logged_during(const std::function<void()>& action, std::uint64_t id) {
  stderr_capture capture;
  action();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    std::string log = capture.text();
    auto lines = diag_lines(log, id);
    bool finished = !lines.empty() && lines.back().starts_with("stage=finished");
    if (finished || std::chrono::steady_clock::now() > deadline) return log;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace pipeline_testing
