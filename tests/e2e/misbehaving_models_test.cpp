// Models that break the protocol: whatever they send, the browser gets either the model's real
// reply or the fixed 502, at once, and the service stays within its bounds.
#include <gtest/gtest.h>

#include "tests/e2e/box.hpp"
#include "tests/support/h2_stand_in.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

const std::string ticket = "X-VQ-USER-TICKET: t1\r\n";
const std::string modelFailed = R"({"error":"Tirrel无法连接所选Kovra的语音合成模型"})" "\n";

class MisbehavingModel : public e2e::BoxTest {
 protected:
  // A plain HTTP/1.1 model that writes `reply` whatever it is asked.
  void startH1(std::string reply) {
    server_options at;
    at.address = e2e::modelHost;
    std::string error;
    h1 = stand_in_server::start(at, [reply](const recorded_request&, wire_channel& ch) {
      ch.send(reply);
      return handler_result(scripted{});
    }, &error);
    ASSERT_TRUE(h1) << error;
    lookups("demo", "http://" + h1->authority() + "/v1", "k1");
  }

  // An HTTP/2 model behind https, scripted by `handler`.
  void startH2(h2_handler handler, std::uint32_t maxStreams = 100) {
    auto cert = pki->issue("model-h2", {e2e::modelHost});
    ASSERT_TRUE(cert);
    h2_options o;
    o.address = e2e::modelHost;
    o.cert_file = cert->cert_path;
    o.key_file = cert->key_path;
    o.max_concurrent_streams = maxStreams;
    std::string error;
    h2 = h2_stand_in::start(o, std::move(handler), &error);
    ASSERT_TRUE(h2) << error;
    lookups("demo", "https://" + e2e::modelHost + ":" + std::to_string(h2->port()) + "/v1", "k1");
  }

  std::unique_ptr<stand_in_server> h1;
  std::unique_ptr<h2_stand_in> h2;
};

// There is no status below 100: such a reply is malformed, on either protocol, and gets the 502
// at once, never a success and never an invalid status line.
TEST_F(MisbehavingModel, AStatusBelow100IsAMalformedReply) {
  for (bool overH2 : {false, true}) {
    SCOPED_TRACE(overH2 ? "HTTP/2" : "HTTP/1.1");
    if (overH2)
      startH2([](const h2_request&, h2_stream_writer& w) {
        w.send_headers(99, {{"content-type", "audio/wav"}});
        w.send_data("audio", true);
      });
    else
      startH1("HTTP/1.1 099 Odd\r\nContent-Type: audio/wav\r\nContent-Length: 5\r\n\r\naudio");
    if (HasFatalFailure()) return;
    auto service = startService();
    auto asked = std::chrono::steady_clock::now();
    auto r = say(R"({"input":"hi"})", ticket, 10s);
    ASSERT_TRUE(r) << service->log();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "not at once";
    EXPECT_EQ(r->status(), 502);
    EXPECT_EQ(r->body, modelFailed);
    EXPECT_TRUE(r->head.starts_with("HTTP/1.1 502 ")) << r->head;
    auto lines = service->log_lines("[SpeechDiag] request=1 ", 4);
    ASSERT_EQ(lines.size(), 4u) << service->log();
    EXPECT_NE(lines[3].find("stage=finished last_stage=deployment-selected"), std::string::npos) << lines[3];
  }
}

}  // namespace
