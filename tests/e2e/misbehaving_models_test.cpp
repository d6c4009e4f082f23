// Models that break the protocol: whatever they send, the browser gets either the model's real
// reply or the fixed 502, at once, and the service stays within its bounds.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "tests/e2e/box.hpp"
#include "tests/support/h2_stand_in.hpp"
#include "tests/support/process_status.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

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
    auto o = httpsModelOptions<h2_options>("model-h2");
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

namespace {

// A model that answers with interim replies without end, to a browser that reads nothing for its
// first two seconds. Heads wait for the browser only as a small backlog: one that would grow it
// further fails that stream alone (the session's other streams go on), so the service holds one
// or two heads, not all it could decode, its memory stays flat however fast the model sends, and
// the browser gets the heads that were held, then the 502.
TEST_F(MisbehavingModel, AFloodOfInterimRepliesIsHeldBackAndEndsInThe502) {
  // 18 copies of one 3 KB field (a head stays under the 64 KiB the model's HTTP/2 library sends
  // in one go): HPACK sends each repeat as one byte, so a 55 KB head costs the model a few dozen
  // bytes on the wire; 400 heads decode to 22 MB.
  std::vector<header_field> hints(18, header_field{"link", "<" + std::string(3000, 'a') + ">; rel=preload"});
  startH2([hints](const h2_request& r, h2_stream_writer& w) {
    for (int i = 0; i < 400 && r.body.find("warm") == std::string::npos && w.send_headers(103, hints); ++i) {
    }
    w.send_headers(200, {{"content-type", "audio/wav"}});
    w.send_data("audio", true);
  });
  if (HasFatalFailure()) return;
  // Under the address sanitizer, freed memory would stay resident in its quarantine.
  const char* asan = std::getenv("ASAN_OPTIONS");
  auto service = std::make_unique<e2e::service_process>(std::map<std::string, std::string>{
      {"ONDREL_BOX_DOMAIN", e2e::boxDomain},
      {"HTTP_PROXY", forward->url()},
      {"SSL_CERT_FILE", pki->ca_path()},
      {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}});
  ASSERT_TRUE(service->wait_listening()) << service->log();
  // One plain exchange first, so the baseline holds the connection, the session and their buffers.
  auto warm = say(R"({"input":"warm"})", ticket, 10s);
  ASSERT_TRUE(warm && warm->status() == 200) << service->log();
  std::size_t before = status_kib(service->pid(), "VmHWM").value_or(0);

  raw_connection c("127.0.0.1", 8080, 20s);
  ASSERT_TRUE(c.send(speechRequest(R"({"input":"hi"})", ticket)));
  std::this_thread::sleep_for(2s);
  std::size_t waiting = status_kib(service->pid(), "VmHWM").value_or(0);
  std::optional<raw_reply> r;
  std::size_t hints_relayed = 0;
  while ((r = c.read_reply()) && r->status() < 200) ++hints_relayed;
  ASSERT_TRUE(r) << "no final reply\n" << service->log();
  EXPECT_EQ(r->status(), 502);
  EXPECT_EQ(r->body, modelFailed);
  EXPECT_GT(hints_relayed, 0u);
  EXPECT_LT(hints_relayed, 400u);
  std::size_t peak = status_kib(service->pid(), "VmHWM").value_or(0);
  // Holding every head the allowance lets in would take about 10 MiB.
  EXPECT_LT(waiting - before, 5u * 1024) << "RSS " << before << " KiB before, " << waiting << " KiB while the browser waits";
  EXPECT_LT(peak - before, 64u * 1024) << "peak RSS " << peak << " KiB, " << before << " KiB before";
  std::printf("103 flood: %zu interim replies relayed; RSS %zu KiB before, peak %zu KiB while the browser waits, "
              "%zu KiB in all\n", hints_relayed, before, waiting, peak);
}

// A model that takes one stream at a time on a connection, with six browsers asking at once: the
// service opens one stream on a new connection until the model's SETTINGS say how many it takes,
// then more connections, so every browser gets its audio whole and no stream is refused.
TEST_F(MisbehavingModel, AModelsStreamLimitHoldsFromTheFirstStream) {
  const std::string audio = e2e::randomAudio(3 * 4096);
  std::mutex mutex;
  std::map<std::size_t, int> open_on;  // connection number -> streams being answered on it
  int most_on_one = 0;
  startH2(
      [&](const h2_request& r, h2_stream_writer& w) {
        {
          std::lock_guard lock(mutex);
          most_on_one = std::max(most_on_one, ++open_on[r.connection]);
        }
        w.send_headers(200, {{"content-type", "audio/wav"}});
        for (int i = 0; i < 3; ++i) {
          if (!w.send_data(std::string_view(audio).substr(static_cast<std::size_t>(i) * 4096, 4096))) break;
          w.pause(100ms);
        }
        {
          std::lock_guard lock(mutex);
          --open_on[r.connection];
        }
        w.send_data("", true);
      },
      1);
  if (HasFatalFailure()) return;
  auto service = startService();
  std::vector<std::optional<raw_reply>> replies(6);
  std::vector<std::thread> browsers;
  for (auto& reply : replies) browsers.emplace_back([&] { reply = say(R"({"input":"hi"})", ticket, 20s); });
  for (auto& b : browsers) b.join();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(replies[i]) << service->log();
    EXPECT_EQ(replies[i]->status(), 200) << replies[i]->body;
    EXPECT_TRUE(replies[i]->body == audio) << replies[i]->body.size() << " bytes";
  }
  EXPECT_EQ(most_on_one, 1);
  EXPECT_EQ(h2->requests().size(), 6u) << "a request went out twice, or not at all";
  std::printf("stream limit 1: 6 browsers served on %zu connections\n", open_on.size());
}

// Slow streams hold two descriptors each, the browser's and the model's. At a limit of 1024, 600 of
// them are more than the descriptors allow: the service stops accepting once browser and model
// connections together fill its budget, instead of accepting requests it cannot serve. A new
// request waits in the backlog and is served once streams end; so is every stream.
TEST_F(MisbehavingModel, BusyRequestsCountInTheDescriptorBudget) {
  rlimit mine{8192, 8192};  // the test holds both ends of every connection
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  std::atomic<bool> release{false};
  server_options at;
  at.address = e2e::modelHost;
  std::string error;
  h1 = stand_in_server::start(at, [&release](const recorded_request& r, wire_channel& ch) {
    ch.send("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nTransfer-Encoding: chunked\r\n\r\n");
    ch.send(chunk(e2e::piece(0)));
    if (r.body.find("slow") != std::string::npos)
      for (int i = 0; i < 600 && !release && ch.pause(50ms); ++i) {
      }
    ch.send("0\r\n\r\n");
    return handler_result(scripted{true});
  }, &error);
  ASSERT_TRUE(h1) << error;
  lookups("demo", "http://" + h1->authority() + "/v1", "k1");
  auto started = std::chrono::steady_clock::now();
  e2e::service_process service({{"ONDREL_BOX_DOMAIN", e2e::boxDomain}, {"HTTP_PROXY", forward->url()}},
                               e2e::service_process::descriptor_limits{1024, 1024});
  ASSERT_TRUE(service.wait_listening()) << service.log();

  std::vector<std::unique_ptr<raw_connection>> streams;
  for (int i = 0; i < 600; ++i) {
    streams.push_back(std::make_unique<raw_connection>("127.0.0.1", 8080, 30s));
    ASSERT_TRUE(streams.back()->send(speechRequest(R"({"input":"slow"})", ticket))) << i;
  }
  // Wait until the model sees no more streams coming: the budget is full. Two seconds without a
  // new one, so that a slow machine (or an emulator) pausing for a moment is not taken for it.
  std::size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  auto changed = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(250ms);
    std::size_t now = h1->requests().size();
    auto at = std::chrono::steady_clock::now();
    if (now != seen) changed = at;
    seen = now;
    if ((seen > 0 && at - changed >= 2s) || at > deadline) break;
  }
  EXPECT_GT(seen, 300u);
  EXPECT_LT(seen, 600u) << "every stream was accepted: the budget did not hold\n" << service.log().substr(0, 3000);

  raw_connection late("127.0.0.1", 8080, 30s);
  ASSERT_TRUE(late.send(speechRequest(R"({"input":"hi"})", ticket)));
  EXPECT_EQ(late.read_some(1s), "") << "the late request was answered while descriptors were short";
  release = true;
  auto r = late.read_reply();
  ASSERT_TRUE(r) << service.log().substr(0, 2000);
  EXPECT_EQ(r->status(), 200) << r->body;
  EXPECT_EQ(r->body, e2e::piece(0));
  std::size_t whole = 0;
  for (auto& s : streams)
    if (auto reply = s->read_reply(); reply && reply->status() == 200 && reply->body == e2e::piece(0)) ++whole;
  EXPECT_EQ(whole, streams.size());

  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  auto errors = service.log_lines("accept error");
  EXPECT_LE(errors.size(), static_cast<std::size_t>(seconds) + 1);
  std::printf("descriptor budget: %zu of 600 streams accepted at once, all %zu served whole; %zu accept-error lines "
              "in %lld s\n", seen, whole, errors.size(), static_cast<long long>(seconds));
}

}  // namespace
