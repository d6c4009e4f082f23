// Voice adaptation through the real pipeline, in process, against a stand-in model on a private
// address of this test program's own network namespace (see tests/e2e/main.cpp).
#include <gtest/gtest.h>

#include "tests/support/netns.hpp"
#include "tests/proxy/pipeline_fixture.hpp"
#include "tests/support/gzip.hpp"

namespace {

using namespace pipeline_testing;

// Each header line ends in CRLF, so the string can be spliced straight into a raw request head.
const std::string credentials = "X-VQ-User-ID: 42\r\nX-VQ-USER-TICKET: t1\r\n";
const std::string cannotList = "无法读取语音合成模型支持的音色";
const std::string noVoices = "语音合成模型没有返回可用音色";
const std::string badPayload = "朗读请求格式错误";
const std::string audio = "RIFF" + std::string(60, 'a');  // long enough for the first-audio line

// The message goes in without JSON escaping, so pass text that needs none. The newline at the end
// is part of the body being compared.
std::string errorOf(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

class VoiceList : public service_fixture {
 protected:
  void SetUp() override {
    // The model needs a private address because the service refuses loopback ones. The second
    // address is for the other model in the redirect test.
    ASSERT_TRUE(testing_support::add_loopback_address("10.77.0.1/32"));
    ASSERT_TRUE(testing_support::add_loopback_address("10.77.0.2/32"));
    std::string error;
    testing_support::server_options at;
    at.address = "10.77.0.1";
    model = stand_in_server::start(at, [this](const recorded_request& r, wire_channel& ch) {
      // The lock is held while the handler runs, so replacing onVoices must take the same mutex,
      // and a handler that waits also holds up other requests to the model.
      std::lock_guard g(handlers_mutex);
      return r.target == "/v1/audio/voices" ? onVoices(r, ch) : onSpeech(r, ch);
    }, &error);
    ASSERT_TRUE(model) << error;
    onSettings = json(200, R"([{"config":{"ttsEngine":{"packageId":"cloud.ondrel.kovra.qwen3tts","deploymentId":"d1"}}}])");
    // The address is known only once the model has started, so this answer is built after it and
    // before start(). The id must equal the deploymentId in the settings answer.
    onDeployments = json(200, R"([{"id":"d1","status":"succeeded","apiUrl":"http://)" + model->authority() +
                                  R"(/v1","apiKey":"k1"}])");
    start();
  }

  // The model's two interfaces.
  answer onVoices = json(200, R"({"voices":["alloy","dynamic"],"default_voice":"alloy","mode":"clone"})");
  answer onSpeech = [](const recorded_request&, wire_channel&) {
    stand_in_reply r;
    r.body = audio;
    r.headers.push_back(header_field{"Content-Type", "audio/wav"});
    return testing_support::handler_result(r);
  };

  // Filters out the voice list requests, so a test can tell whether speech was asked for at all.
  std::vector<recorded_request> speechRequests() const {
    std::vector<recorded_request> out;
    for (auto& r : model->requests())
      if (r.target == "/v1/audio/speech") out.push_back(r);
    return out;
  }

  std::unique_ptr<stand_in_server> model;
};

TEST_F(VoiceList, ListsVoicesThenSendsTheRebuiltBody) {
  std::string log;
  std::optional<testing_support::raw_reply> r;
  log = logged_during([&] { r = browse(credentials, R"({"voice":"nobody","input":"a<b","speed":1.0} trailing)"); },
                      relay::speechRequests + 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->body, audio);
  auto seen = model->requests();
  ASSERT_EQ(seen.size(), 2u);
  // The whole head is compared, so header order and spelling count. The list request names a
  // User-Agent and the speech request below does not.
  EXPECT_EQ(seen[0].raw_head, "GET /v1/audio/voices HTTP/1.1\r\nHost: " + model->authority() +
                                  "\r\nUser-Agent: speech-proxy/1.0\r\nAuthorization: Bearer k1\r\nAccept-Encoding: gzip\r\n\r\n");
  const std::string body = R"({"input":"a\u003cb","speed":1,"voice":"alloy"})";
  EXPECT_EQ(seen[1].raw_head, "POST /v1/audio/speech HTTP/1.1\r\nHost: " + model->authority() + "\r\nContent-Length: " +
                                  std::to_string(body.size()) +
                                  "\r\nAuthorization: Bearer k1\r\nContent-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(seen[1].body, body);
  // The voice list and the speech request share one pooled connection.
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  auto lines = diag_lines(log, relay::speechRequests);
  ASSERT_EQ(lines.size(), 6u) << log;
  // The 42 characters stop at the first letter of the field after last_stage, leaving out its
  // value, which varies from run to run.
  EXPECT_EQ(lines[5].substr(0, 42), "stage=finished last_stage=model-response e");
}

struct catalogue_case {
  std::string name;
  service_fixture::answer voices;
  int status;  // 200: accepted and forwarded
  std::string message;
};

TEST_F(VoiceList, CataloguesWhateverTheirStatus) {
  auto gzipped = [](const recorded_request&, wire_channel&) {
    stand_in_reply r;
    r.body = testing_support::gzip(R"({"voices":["alloy"]})");
    r.headers.push_back(header_field{"Content-Encoding", "gzip"});
    return testing_support::handler_result(r);
  };
  // The body decides, not the status: a 404 that lists voices is accepted, a 200 without any is
  // not. In the last row the filler alone is 1 MiB, so the voices lie beyond the limit.
  const catalogue_case cases[] = {
      {"404 with voices", json(404, R"({"voices":["alloy"],"default_voice":"alloy"})"), 200, ""},
      {"gzip", gzipped, 200, ""},
      {"404 without voices", json(404, R"({"detail":"Not Found"})"), 502, noVoices},
      {"empty voices", json(200, R"({"voices":[],"default_voice":"alloy"})"), 502, noVoices},
      {"null voices", json(200, R"({"voices":null})"), 502, noVoices},
      {"null catalogue", json(200, "null"), 502, noVoices},
      {"voices not a list", json(200, R"({"voices":"alloy"})"), 502, noVoices},
      {"not JSON", json(200, "<html>"), 502, noVoices},
      {"over 1 MiB", json(200, R"({"x":")" + std::string(1 << 20, 'a') + R"(","voices":["alloy"]})"), 502, noVoices},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(handlers_mutex);
      onVoices = c.voices;
    }
    // The model serves all the rows, so its request count keeps growing and the check below
    // compares the difference. A refused catalogue must add no speech request.
    std::size_t before = speechRequests().size();
    auto r = browse(credentials, R"({"input":"hi"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), c.status);
    if (c.status != 200) {
      EXPECT_EQ(r->body, errorOf(c.message));
    }
    EXPECT_EQ(speechRequests().size(), before + (c.status == 200 ? 1 : 0));
  }
}

TEST_F(VoiceList, PayloadsThatAreNotOneJSONObject) {
  // The last row is 64 KiB of filler plus 12 bytes of JSON around it, 65,548 bytes in all, so it
  // is refused for its length although it is well formed.
  const std::string refused[] = {"null", "[]", R"("text")", "5", "", R"({"input":)", "{\"a\":1,}",
                                 R"({"input":")" + std::string(64 * 1024, 'a') + R"("})"};
  for (const auto& body : refused) {
    SCOPED_TRACE(body.substr(0, 20));
    auto r = browse(credentials, body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 400);
    EXPECT_EQ(r->body, errorOf(badPayload));
  }
  // This has to come before the payload below, which is accepted and does reach the model.
  EXPECT_TRUE(speechRequests().empty());
  // A payload ending exactly at the 64 KiB limit is whole.
  std::string exact = R"({"input":")" + std::string(64 * 1024 - 12, 'a') + R"("})";
  // The JSON around the filler takes 10 bytes before it and 2 after, so 65,524 letters make 65,536
  // bytes.
  ASSERT_EQ(exact.size(), 64u * 1024);
  auto r = browse(credentials, exact);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
}

struct hop_case {
  std::string name;
  std::string location;  // "@other" stands for the second stand-in model, "@loop" for a loopback one
  int status;
  bool reachesOther;
};

TEST_F(VoiceList, RedirectsStayOnModelAddresses) {
  std::string error;
  testing_support::server_options otherAt;
  otherAt.address = "10.77.0.2";
  auto other = stand_in_server::start(otherAt, [](const recorded_request&, wire_channel&) {
    return json_reply(200, R"({"voices":["alloy"],"default_voice":"alloy"})");
  }, &error);
  ASSERT_TRUE(other) << error;
  // This one would answer with a usable catalogue, so following the redirect to it would turn the
  // expected 502 into a 200.
  auto loop = stand_in(json(200, R"({"voices":["alloy"]})"));  // 127.0.0.1
  // A redirect's address has to meet the same conditions as a configured one: a private address,
  // http or https, and no user info.
  const hop_case cases[] = {
      {"another LAN model", "http://" + other->authority() + "/v1/audio/voices", 200, true},
      {"loopback", "http://" + loop->authority() + "/v1/audio/voices", 502, false},
      {"public", "http://203.0.113.7/v1/audio/voices", 502, false},
      {"named host", "http://model.local/v1/audio/voices", 502, false},
      {"user info", "http://u@" + other->authority() + "/", 502, false},
      {"other scheme", "ftp://" + other->authority() + "/", 502, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(handlers_mutex);
      // The row is captured by copy because the handler stays in onVoices after this pass of the
      // loop.
      onVoices = [c](const recorded_request&, wire_channel&) {
        stand_in_reply r;
        r.status = 302;
        r.headers.push_back(header_field{"Location", c.location});
        return testing_support::handler_result(r);
      };
    }
    std::size_t otherBefore = other->requests().size();
    auto r = browse(credentials, R"({"input":"hi"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), c.status);
    if (c.status != 200) {
      EXPECT_EQ(r->body, errorOf(cannotList));
    }
    EXPECT_EQ(other->requests().size(), otherBefore + (c.reachesOther ? 1 : 0));
  }
  EXPECT_EQ(loop->connections(), 0u);
  // The followed hop went to another host: no key, but the address it came from.
  ASSERT_EQ(other->requests().size(), 1u);
  // Only the first row is followed, so the single request seen here is that hop.
  EXPECT_FALSE(other->requests()[0].header("Authorization"));
  EXPECT_EQ(other->requests()[0].header("Referer"), "http://" + model->authority() + "/v1/audio/voices");
}

// The voice list's time limit, shortened from the product's 10 s.
class VoiceListTimeLimit : public VoiceList {
 protected:
  void SetUp() override {
    // The limit must be set before the base SetUp, which starts the service.
    voiceLimits.voiceListTime = 1500ms;
    VoiceList::SetUp();
  }
};

TEST_F(VoiceListTimeLimit, OneLimitForTheWholeList) {
  // The fixture shortens only its own limits; a default-constructed set must still hold the
  // product's value.
  EXPECT_EQ(relay::voiceLimits{}.voiceListTime, 10s);
  {
    std::lock_guard g(handlers_mutex);
    onVoices = [](const recorded_request&, wire_channel& ch) -> testing_support::handler_result {
      // Promises 40 body bytes and sends 10, then stays silent for 5 s, well past the 1.5 s limit.
      ch.send("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"voices\":");
      ch.pause(5s);
      return scripted{};
    };
  }
  auto t0 = std::chrono::steady_clock::now();
  auto r = browse(credentials, R"({"input":"hi"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 502);
  EXPECT_EQ(r->body, errorOf(noVoices));  // the headers came, the body did not finish in time
  auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound leaves 100 ms of slack under the limit. The upper one is below the model's 5 s
  // pause, so passing it shows that the service did not wait for the model.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 4s);
}

TEST_F(VoiceList, BrowserLeavingAbandonsTheList) {
  // Atomic because the model's handler writes it while the test polls it below.
  std::atomic<bool> closed{false};
  {
    std::lock_guard g(handlers_mutex);
    onVoices = [&closed](const recorded_request&, wire_channel& ch) -> testing_support::handler_result {
      closed = ch.wait_closed(8s);
      return scripted{};
    };
  }
  std::string log = logged_during([&] {
    // An empty body is read to its end at once, so the browser's departure is noticed.
    testing_support::raw_connection c("127.0.0.1", server.port(), 5s);
    c.send("POST /audio-api/speech HTTP/1.1\r\nHost: box\r\n" + credentials + "Content-Length: 0\r\n\r\n");
    // Leaving only after the model has the list request puts the departure inside the list step;
    // sooner, it could fall in an earlier lookup.
    ASSERT_TRUE(model->wait_for_requests(1, 5s));
    c.close();
  }, relay::speechRequests + 1);
  ASSERT_TRUE(model->wait_for_requests(1, 1s));
  // Polls for up to 5 s, 100 times 50 ms, as the model may notice the closed connection a little
  // after the service has logged its last line.
  for (int i = 0; i < 100 && !closed; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(closed);
  auto lines = diag_lines(log, relay::speechRequests);
  ASSERT_FALSE(lines.empty()) << log;
  // The last stage is still the chosen deployment, as the speech request was never answered.
  EXPECT_TRUE(lines.back().starts_with("stage=finished last_stage=deployment-selected")) << lines.back();
}

}  // namespace
