// The box's front door against stand-ins on 127.0.0.1: the identity it adds to speech requests,
// the reply streamed through as it arrives, and the page's own endpoints.
#include "demo/box/ingress.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/loopback_server.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/stand_in_server.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::raw_connection;
using testing_support::recorded_request;
using testing_support::scripted;
using testing_support::stand_in_reply;
using testing_support::stand_in_server;
using testing_support::wire_channel;

stand_in_reply json_reply(std::string body) {
  stand_in_reply r;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

class Ingress : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = stand_in_server::start({}, [this](const recorded_request& q, wire_channel& ch) { return speech(q, ch); });
    platform_ = stand_in_server::start({}, [](const recorded_request&, wire_channel&) {
      return testing_support::handler_result{json_reply("{\"deployment\":\"plain\"}")};
    });
    model_ = stand_in_server::start({}, [](const recorded_request&, wire_channel&) {
      return testing_support::handler_result{json_reply("{\"voices\":[\"en\"]}")};
    });
    // Has to come before the configuration, which dereferences all three pointers.
    ASSERT_TRUE(service_ && platform_ && model_);
    demo_box::ingress_config config;
    config.page_dir = DEMO_BOX_PAGE_DIR;
    config.service_url = "http://" + service_->authority();
    config.platform_url = "http://" + platform_->authority();
    // The base URLs include /v1, and the box adds the rest of the path. The model "plain" exists
    // but cannot be reached, which the 502 check relies on.
    config.models = {{"clone", "http://" + model_->authority() + "/v1"},
                     {"plain", "http://127.0.0.1:1/v1"}};  // nothing listens there
    // Gives the log one line, number 1, for the /demo/diag test to fetch.
    diag_.add("t [SpeechDiag] request=1 stage=start");
    front_.emplace(server_.io().get_executor(), config, diag_);
    ASSERT_TRUE(server_.start(*front_)) << server_.error();
  }
  // Releasing first lets a speech handler that is still waiting finish at once, even when the test
  // gave up early. The server is stopped here because front_, declared last, is destroyed before
  // server_.
  void TearDown() override {
    release_ = true;
    server_.stop();
  }

  // The service stand-in: the head and a first piece of audio at once, the rest only once the
  // test has seen that first piece arrive through the box.
  testing_support::handler_result speech(const recorded_request&, wire_channel& ch) {
    // Written by hand on the channel so that the reply can pause in the middle. X-Other is there
    // to show that the box does not pass on every field.
    ch.send("HTTP/1.1 200 OK\r\nContent-Type: audio/pcm\r\nX-Sample-Rate: 22050\r\nX-Other: dropped\r\n"
            "Transfer-Encoding: chunked\r\n\r\n" + testing_support::chunk("first-audio"));
    // Waits at most 500 times 10 ms, about five seconds, so a failed test cannot hang here. When
    // pause returns false it gives up without sending the rest.
    for (int i = 0; i < 500 && !release_; ++i)
      if (!ch.pause(10ms)) return scripted{};
    // The zero-length chunk ends the body. The box has to bring its own reply to a proper end once
    // it arrives.
    ch.send(testing_support::chunk("second-audio") + "0\r\n\r\n");
    return scripted{};
  }

  // Opens a new connection for each request and waits for the complete reply, so it does not suit
  // the streaming test. nullopt means that sending or reading failed.
  std::optional<testing_support::raw_reply> ask(const std::string& request) {
    raw_connection c("127.0.0.1", server_.port());
    if (!c.send(request)) return std::nullopt;
    return c.read_reply();
  }

  std::unique_ptr<stand_in_server> service_, platform_, model_;
  std::atomic<bool> release_{false};
  demo_box::diag_log diag_;
  testing_support::loopback_server server_;
  // Built in SetUp, as it needs the finished configuration. It comes after diag_ and server_
  // because it is constructed with the log and the server's executor.
  std::optional<demo_box::ingress> front_;
};

// The service withholds the second piece until release_ is set. A box that collected the whole
// reply before sending would therefore show nothing at first, or both pieces together, and fail
// either way.
TEST_F(Ingress, SpeechCarriesTheDemoIdentityAndStreamsTheReply) {
  raw_connection c("127.0.0.1", server_.port());
  const std::string body = R"({"input":"Hello","voice":"en"})";
  // The caller sends identity fields of its own, user 99 and a forged ticket, to show that they do
  // not reach the service.
  ASSERT_TRUE(c.send("POST /audio-api/speech HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                     "Content-Type: application/json\r\nX-VQ-User-ID: 99\r\nX-VQ-USER-TICKET: forged\r\n"
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  // The first piece comes through while the service still holds back the rest.
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (seen.find("first-audio") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    seen += c.read_some(100ms);
  ASSERT_NE(seen.find("first-audio"), std::string::npos) << seen;
  // Holds because release_ is still false, so the service has not sent the second piece yet.
  EXPECT_EQ(seen.find("second-audio"), std::string::npos);
  EXPECT_NE(seen.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(seen.find("X-Sample-Rate: 22050"), std::string::npos);
  EXPECT_NE(seen.find("Content-Type: audio/pcm"), std::string::npos);
  EXPECT_EQ(seen.find("X-Other"), std::string::npos);
  release_ = true;
  // Comes to an end because the request asked for Connection: close.
  seen += c.read_until_close();
  EXPECT_NE(seen.find("second-audio"), std::string::npos);
  EXPECT_NE(seen.find("\r\n0\r\n\r\n"), std::string::npos) << "the reply must end properly";

  auto got = service_->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/audio-api/speech");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // Counting matters as much as the value: the box must replace the caller's field, not add its
  // own beside it.
  EXPECT_EQ(got[0].header_count("X-VQ-User-ID"), 1u);
  EXPECT_EQ(got[0].header("X-VQ-User-ID"), "1");
  EXPECT_EQ(got[0].header_count("X-VQ-USER-TICKET"), 1u);
  EXPECT_EQ(got[0].header("X-VQ-USER-TICKET"), "demo-ticket");
}

TEST_F(Ingress, SettingsAndVoicesGoToThePlatformAndTheChosenModel) {
  auto get = ask("GET /demo/settings HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status(), 200);
  EXPECT_NE(get->body.find("\"deployment\":\"plain\""), std::string::npos);

  const std::string change = R"({"readAloud":false})";
  // Names user 7 on purpose. The platform must still see user=1, as in the GET before it.
  auto put = ask("PUT /demo/settings?user=7 HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(change.size()) + "\r\n\r\n" + change);
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status(), 200);
  auto asked = platform_->requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].target, "/demo/settings?user=1");
  EXPECT_EQ(asked[1].method, "PUT");
  EXPECT_EQ(asked[1].target, "/demo/settings?user=1");  // always the demo user
  EXPECT_EQ(asked[1].body, change);

  auto voices = ask("GET /demo/voices?deployment=clone HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(voices);
  EXPECT_EQ(voices->status(), 200);
  EXPECT_EQ(voices->body, "{\"voices\":[\"en\"]}");
  ASSERT_EQ(model_->requests().size(), 1u);
  // The /v1 from the configured base URL, joined with the path the box adds for voices.
  EXPECT_EQ(model_->requests()[0].target, "/v1/audio/voices");

  // An unknown deployment is the caller's mistake and gets 404. A known one that does not answer
  // gets 502 with an error in the body.
  auto unknown = ask("GET /demo/voices?deployment=other HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status(), 404);
  auto down = ask("GET /demo/voices?deployment=plain HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status(), 502);
  EXPECT_NE(down->body.find("\"error\""), std::string::npos);
}

TEST_F(Ingress, ServesThePageTheTimingLinesAndNothingElse) {
  auto index = ask("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status(), 200);
  // rfind with position 0 tests for a prefix, so a charset may follow the type. A missing header
  // becomes an empty string and fails the check.
  EXPECT_EQ(index->header("Content-Type").value_or("").rfind("text/html", 0), 0u);
  EXPECT_NE(index->body.find("app.js"), std::string::npos);
  auto script = ask("GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->header("Content-Type").value_or("").rfind("text/javascript", 0), 0u);
  // Ties the page to the box: the script has to name the same path that the streaming test posts
  // to.
  EXPECT_NE(script->body.find("/audio-api/speech"), std::string::npos);

  auto diag = ask("GET /demo/diag?since=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(diag);
  EXPECT_EQ(diag->status(), 200);
  EXPECT_EQ(diag->body, diag_.json(1));
  EXPECT_NE(diag->body.find("\"stage\":\"start\""), std::string::npos);
  // A since that is not a number is refused, not treated as if it had been left out.
  auto bad = ask("GET /demo/diag?since=x HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status(), 400);

  auto other = ask("GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status(), 404);
  EXPECT_EQ(other->header("Content-Type"), "application/json");
  // The path exists, but a method it does not serve is answered with 404 like an unknown path, not
  // with 405.
  auto wrong_method = ask("DELETE /demo/settings HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status(), 404);
}

}  // namespace
