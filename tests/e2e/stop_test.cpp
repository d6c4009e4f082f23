// Stopping the service with SIGTERM, and serving while descriptors are scarce.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "tests/e2e/box.hpp"

namespace {

using namespace e2e;
using namespace testing_support;

// Fixture for tests that may have speech streaming while the service is stopped or short of
// descriptors. startModel has to come before a speech request, since it also sets up the lookup
// that leads to its model.
class Stop : public BoxTest {
 protected:
  // A model that streams `chunks` pieces of audio `gap` apart.
  void startModel(std::size_t chunks, std::chrono::milliseconds gap) {
    std::string error;
    testing_support::server_options at;
    at.address = modelHost;
    // The handler takes `chunks` and `gap` by value because it runs for requests that arrive after
    // startModel has returned.
    model = stand_in_server::start(at, [chunks, gap](const recorded_request&, wire_channel& ch) {
      ch.send("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (std::size_t i = 0; i < chunks; ++i)
        if (!ch.send(chunk(piece(i))) || !ch.pause(gap)) return testing_support::handler_result(scripted{});
      // This zero-size chunk marks the body as complete. A failed send or pause returns from the
      // loop without it, so audio that broke off can be told from audio that ended.
      ch.send("0\r\n\r\n");
      return testing_support::handler_result(scripted{true});
    }, &error);
    ASSERT_TRUE(model) << error;
    lookups("demo", "http://" + model->authority() + "/v1", "k1");
  }

  // Starts a read-aloud stream and waits until its first audio has arrived.
  std::unique_ptr<raw_connection> streamStarted(std::string& received) {
    auto c = std::make_unique<raw_connection>("127.0.0.1", 8080, 60s);
    c->send(speechRequest(R"({"input":"hi"})", "X-VQ-USER-TICKET: t1\r\n"));
    // Waiting for audio means that a signal sent next finds the stream in flight. All that was
    // read stays in `received`, head included, for the caller to append the rest.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The search covers everything received so far, so a piece split over two reads is still
    // found.
    while (received.find(piece(0)) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      received += c->read_some(200ms);
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_NE(received.find(piece(0)), std::string::npos) << received.substr(0, 200);
    return c;
  }

  // The result is still framed in chunks and needs dechunk. It is empty if the head never ended.
  std::string bodyOf(const std::string& reply) {
    auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
  }

  std::unique_ptr<stand_in_server> model;
};

TEST_F(Stop, AStreamInFlightFinishesAndIdleConnectionsClose) {
  startModel(10, 200ms);
  auto service = startService();
  auto idle = std::make_unique<raw_connection>("127.0.0.1", 8080, 5s);
  ASSERT_TRUE(idle->send("GET /other HTTP/1.1\r\nHost: box\r\n\r\n"));
  ASSERT_TRUE(idle->read_reply());  // now idle, kept alive
  std::string received;
  auto stream = streamStarted(received);

  service->send_signal(SIGTERM);
  EXPECT_TRUE(idle->closed_within(2s));
  received += stream->read_until_close();
  auto audio = testing_support::dechunk(bodyOf(received));
  ASSERT_TRUE(audio.ended && !audio.malformed) << "the stream did not end whole";
  std::string expected;
  for (std::size_t i = 0; i < 10; ++i) expected += piece(i);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two long runs of audio.
  EXPECT_TRUE(audio.data == expected);

  EXPECT_EQ(service->wait_exit(10s), 0) << service->log();
  // The speech request is number 1 although GET /other came before it, so that one takes no number
  // here.
  auto last = service->log_lines("[SpeechDiag] request=1 stage=finished last_stage=model-response", 1);
  EXPECT_EQ(last.size(), 1u) << service->log();
  EXPECT_EQ(service->log_lines("stopping on signal 15").size(), 1u) << service->log();
  EXPECT_EQ(service->log_lines(" stopped").size(), 1u) << service->log();
  EXPECT_FALSE(raw_connection("127.0.0.1", 8080, 1s).connected());
}

TEST_F(Stop, AStreamLongerThanTheDrainIsCutShort) {
  startModel(200, 250ms);  // 50 s of audio
  auto service = startService();
  std::string received;
  auto stream = streamStarted(received);
  auto signalled = std::chrono::steady_clock::now();
  service->send_signal(SIGTERM);
  received += stream->read_until_close();
  auto took = std::chrono::steady_clock::now() - signalled;
  // The bounds bracket the drain: at least 29 s shows the stream was given time, and under 40 s
  // shows the service did not wait out the 50 s.
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 40s);
  // The model was still sending, so a final chunk here could only have been made up by the
  // service, and the browser would take the audio for whole.
  EXPECT_FALSE(testing_support::dechunk(bodyOf(received)).ended) << "a cut stream must not look complete";
  EXPECT_EQ(service->wait_exit(10s), 0) << service->log();
  EXPECT_EQ(service->log_lines("[SpeechDiag] request=1 stage=finished last_stage=model-response", 1).size(), 1u)
      << service->log();
}

TEST_F(Stop, IdleConnectionsGiveWayWhenDescriptorsAreScarce) {
  // The test itself holds more connections than the service may have descriptors.
  rlimit mine{8192, 8192};
  // This changes the whole test process and outlasts the test. It fails without privileges if the
  // hard limit is below 8192.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  startModel(3, 1ms);
  auto service = std::make_unique<service_process>(
      std::map<std::string, std::string>{{"ONDREL_BOX_DOMAIN", boxDomain}, {"HTTP_PROXY", forward->url()}},
      service_process::descriptor_limits{1024, 1024});
  ASSERT_TRUE(service->wait_listening()) << service->log();

  std::vector<std::unique_ptr<raw_connection>> held;
  // Each connection has its reply before the next one opens, so the earlier ones are idle. With
  // 1100 opened against a limit of 1024, at least 76 must be closed along the way.
  for (int i = 0; i < 1100; ++i) {
    auto c = std::make_unique<raw_connection>("127.0.0.1", 8080, 5s);
    ASSERT_TRUE(c->send("GET /other HTTP/1.1\r\nHost: box\r\n\r\n")) << i;
    auto r = c->read_reply();
    ASSERT_TRUE(r) << "connection " << i << " got no reply";
    EXPECT_EQ(r->status(), 404);
    held.push_back(std::move(c));
  }
  // Beyond the browser's connection, this request needs one to the model, so the service must find
  // room for more than an accept.
  auto r = say(R"({"input":"hi"})", "X-VQ-USER-TICKET: t1\r\n", 10s);
  ASSERT_TRUE(r) << service->log().substr(0, 2000);
  EXPECT_EQ(r->status(), 200) << r->body;
  EXPECT_EQ(r->body, piece(0) + piece(1) + piece(2));
  // The oldest idle connections made room; the newest are still served.
  EXPECT_TRUE(held.front()->closed_within(1s));
  ASSERT_TRUE(held.back()->send("GET /other HTTP/1.1\r\nHost: box\r\n\r\n"));
  auto again = held.back()->read_reply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status(), 404);
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(service->log_lines("accept error").empty()) << service->log_lines("accept error").front();
}

TEST_F(Stop, StartupRaisesTheDescriptorLimitToTheHardOne) {
  // The soft limit starts at 512 and the hard one at 4096, so finding 4096 for both shows that the
  // service raised its own.
  auto service = std::make_unique<service_process>(std::map<std::string, std::string>{{"ONDREL_BOX_DOMAIN", boxDomain}},
                                                   service_process::descriptor_limits{512, 4096});
  ASSERT_TRUE(service->wait_listening()) << service->log();
  std::ifstream limits("/proc/" + std::to_string(service->pid()) + "/limits");
  std::string line;
  // Stops with `line` on the matching row. If there is none, the search below fails.
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  EXPECT_TRUE(std::regex_search(line, std::regex("Max open files +4096 +4096"))) << line;
  EXPECT_EQ(service->log_lines("listening on [::]:8080").size(), 1u) << service->log();
}

}  // namespace
