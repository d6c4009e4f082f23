// Peers that go quiet halfway: a browser that never sends the body it announced, a browser that
// stops reading the audio, and a model that refuses a stream after it has already answered on it.
// None of them may hold the service's descriptors, or the model's stream, for longer than a limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/box.hpp"
#include "tests/support/h2_stand_in.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds leftUntil(Clock::time_point deadline) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// What the service wrote before closing `c`, once it has closed it by `deadline`.
std::optional<std::string> repliedThenClosed(raw_connection& c, Clock::time_point deadline) {
  c.closed_within(leftUntil(deadline));  // keeps what arrives until the end or the deadline
  std::string got = c.read_some(0ms);
  if (!c.closed_within(0ms)) return std::nullopt;
  return got;
}

class SilentPeers : public e2e::BoxTest {};

// Browsers that announce a body and then send nothing, to a route the service refuses: at a limit
// of 256 descriptors (a budget of 192), 150 of them fit if each counts once, and fill it if each
// counted as a request about to open a connection of its own. A later request is answered at
// once, before the 5 s the refusals wait for their bodies, and each silent browser then gets its
// refusal and a closed connection.
TEST_F(SilentPeers, BodiesThatNeverComeDoNotLockTheServiceOut) {
  e2e::service_process service({{"ONDREL_BOX_DOMAIN", e2e::boxDomain}},
                               e2e::service_process::descriptor_limits{256, 256});
  ASSERT_TRUE(service.wait_listening()) << service.log();
  std::vector<std::unique_ptr<raw_connection>> silent;
  for (int i = 0; i < 150; ++i) {
    silent.push_back(std::make_unique<raw_connection>("127.0.0.1", 8080, 20s));
    ASSERT_TRUE(silent.back()->send("POST /anything HTTP/1.1\r\nHost: box\r\nContent-Length: 1000\r\n\r\n")) << i;
  }
  auto opened = Clock::now();

  raw_connection late("127.0.0.1", 8080, 4s);
  ASSERT_TRUE(late.send("GET /nothing HTTP/1.1\r\nHost: box\r\n\r\n"));
  auto r = late.read_reply();
  ASSERT_TRUE(r) << "a request was not answered while 150 connections waited to send their bodies";
  EXPECT_EQ(r->status(), 404);
  EXPECT_EQ(r->body, "{\"error\":\"Unknown speech endpoint\"}\n");

  auto deadline = opened + 15s;
  std::size_t refusedAndClosed = 0;
  std::string example;
  for (auto& c : silent) {
    auto got = repliedThenClosed(*c, deadline);
    if (got && got->starts_with("HTTP/1.1 404 ") && got->find("\r\nConnection: close\r\n") != std::string::npos)
      ++refusedAndClosed;
    else if (example.empty())
      example = got ? "closed after: " + got->substr(0, 200) : "still open";
  }
  EXPECT_EQ(refusedAndClosed, silent.size()) << example;
}

// A model that streams audio without end, to a browser that reads the first kilobyte and then
// holds its connection without reading: once writing to the browser has made no progress for the
// send limit, the exchange ends, the model's connection is closed and the request's last line is
// written.
TEST_F(SilentPeers, ABrowserThatStopsReadingReleasesTheModel) {
  std::atomic<bool> modelCut{false};
  server_options at;
  at.address = e2e::modelHost;
  std::string error;
  auto model = stand_in_server::start(
      at,
      [&modelCut](const recorded_request&, wire_channel& ch) {
        ch.send("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (std::size_t i = 0; ch.send(chunk(e2e::piece(i))); ++i) {
        }
        modelCut = true;
        return handler_result(scripted{});
      },
      &error);
  ASSERT_TRUE(model) << error;
  lookups("demo", "http://" + model->authority() + "/v1", "k1");
  auto service = startService({{"SPEECH_SEND_TIMEOUT", "2"}});

  raw_connection browser("127.0.0.1", 8080, 10s);
  ASSERT_TRUE(browser.send(speechRequest(R"({"input":"hi"})", ticket)));
  std::string got;
  auto readUntil = Clock::now() + 10s;
  while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 1000) {
    ASSERT_LT(Clock::now(), readUntil) << "no audio reached the browser: " << got.substr(0, 200) << service->log();
    got += browser.read_some(200ms);
  }
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);

  // The browser reads no more and keeps its connection open.
  auto cutBy = Clock::now() + 10s;
  while (!modelCut && Clock::now() < cutBy) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(modelCut) << "the model's connection stayed open while the browser read nothing\n" << service->log();
  auto lines = service->log_lines("[SpeechDiag] request=1 stage=finished", 1, 3s);
  ASSERT_EQ(lines.size(), 1u) << service->log();
  EXPECT_NE(lines[0].find("last_stage=model-response"), std::string::npos) << lines[0];
}

// A model over HTTP/2 that answers the speech request's head and then refuses the stream. The
// voice-listing family's rebuilt body is held whole, so the request could go again; but a stream
// that brought a head was processed, so it does not, and the browser gets the failure instead.
TEST_F(SilentPeers, AStreamRefusedAfterItsHeadIsNotSentAgain) {
  auto o = httpsModelOptions<h2_options>("model-h2");
  std::atomic<int> speechRequests{0};
  std::string error;
  auto model = h2_stand_in::start(
      o,
      [&speechRequests](const h2_request& r, h2_stream_writer& w) {
        if (r.method == "GET" && r.path == "/v1/audio/voices") {
          w.reply({200, {{"content-type", "application/json"}}, R"({"voices":["alloy"],"default_voice":"alloy"})", {}});
          return;
        }
        ++speechRequests;
        w.send_headers_then_reset(200, {{"content-type", "audio/wav"}}, h2_error::refused_stream);
      },
      &error);
  ASSERT_TRUE(model) << error;
  lookups("qwen3tts", "https://" + e2e::modelHost + ":" + std::to_string(model->port()) + "/v1", "k1");
  auto service = startService();

  auto r = say(R"({"input":"hi","voice":"alloy"})", ticket, 10s);
  // A cut reply is as good as the 502: either way the browser learns the audio failed.
  if (r) {
    EXPECT_NE(r->status(), 200) << r->body;
  }
  std::size_t seen = model->requests().size();
  EXPECT_FALSE(model->wait_for_requests(seen + 1, 1s)) << "a request came after the browser's reply";
  EXPECT_EQ(speechRequests.load(), 1) << "the speech request was sent " << speechRequests << " times\n"
                                      << service->log();
}

}  // namespace
