#include "proxy/forwarder.hpp"

#include <gtest/gtest.h>

#include "tests/proxy/pipeline_fixture.hpp"
#include "tests/support/gzip.hpp"

namespace {

// Repeated names stay separate fields in the order given, which the two Trailer entries below rely
// on.
http1::fields fieldsOf(std::initializer_list<std::pair<const char*, const char*>> list) {
  http1::fields f;
  for (auto [n, v] : list) f.push_back(http1::field{n, v});
  return f;
}

std::vector<std::string> names(const http1::fields& f) {
  std::vector<std::string> out;
  for (const auto& x : f) out.push_back(x.name);
  return out;
}

TEST(Forwarder, HopByHopHeadersAreDropped) {
  // Connection names X-Trace and x-other, with an empty element between them. The names match
  // without regard to case, so X-Other goes too; the other dropped fields are hop-by-hop whether
  // named or not.
  auto h = fieldsOf({{"Content-Type", "audio/wav"}, {"Connection", "keep-alive, X-Trace ,, x-other"},
                     {"X-Trace", "1"}, {"X-Other", "2"}, {"Keep-Alive", "timeout=5"}, {"Server", "m"},
                     {"Proxy-Connection", "x"}, {"Te", "trailers"}, {"Upgrade", "h2c"},
                     {"Transfer-Encoding", "chunked"}, {"Trailer", "X-Sum"}, {"Trailer", "X-Two"},
                     {"Proxy-Authenticate", "Basic"}, {"Proxy-Authorization", "x"}, {"Content-Length", "100"}});
  // The Trailer fields leave the list with the rest, so their names are handed back, joined, for
  // the caller to announce again.
  std::string announced = relay::dropHopByHop(h);
  EXPECT_EQ(names(h), (std::vector<std::string>{"Content-Type", "Server", "Content-Length"}));
  EXPECT_EQ(announced, "X-Sum, X-Two");

  // Even an end-to-end field such as Content-Type goes when Connection names it.
  auto named = fieldsOf({{"Connection", "Content-Type"}, {"Content-Type", "audio/wav"}});
  relay::dropHopByHop(named);
  EXPECT_TRUE(named.empty());
}

}  // namespace

// ---- the relay, in process, against a scripted stand-in model on 127.0.0.1 -------------------

namespace {

using namespace pipeline_testing;

// Forwards every request to one fixed target, as the pipeline does once the target is resolved.
class forwardOnly : public httpd::handler {
 public:
  net::awaitable<void> ServeHTTP(httpd::reply& w, httpd::request& r) override {
    relay::speechDiag diag;
    // Marked before forwarding, so a request that gets no reply head ends with
    // last_stage=deployment-selected.
    diag.deploymentSelected();
    relay::forwardJob job = jobFor();
    // A refusal is returned, not written, so the caller has to answer the browser with it; an
    // empty result leaves nothing more to do here.
    std::optional<relay::refusal> refused = co_await relay::forwardSpeech(w, r, *transport, job, diag, cancelOf(r));
    if (refused) co_await relay::failure(w, *refused);
  }
  relay::forwardJob jobFor() const {
    relay::forwardJob job;
    // The job points at the handler's own target, so the handler must outlive the exchange and the
    // target must stay put while one is running.
    job.upstream = &upstream;
    job.contentType = "application/json";
    job.apiKey = apiKey;
    return job;
  }
  // Lets the browser's departure cancel the call to the model. The binding holds the address of
  // the request's flag, so it must not be used after the request is gone.
  static outbound::cancel_binding cancelOf(httpd::request& r) {
    outbound::cancel_binding c;
    c.slot = r.gone_slot();
    c.fired = &r.gone_flag();
    return c;
  }
  std::unique_ptr<outbound::client> transport;
  relay::target upstream;
  // When empty, no Authorization header is sent. jobFor reads it for each request, so a test may
  // change it between exchanges.
  std::string apiKey = "k1";
};

class Relay : public ::testing::Test {
 protected:
  // The model comes first because its port goes into the target, and the server comes last because
  // requests can arrive as soon as it has started. The transport runs on the server's own event
  // loop.
  void start(testing_support::request_handler model_handler, outbound::profile models = outbound::model_profile()) {
    model = stand_in(std::move(model_handler));
    handler.transport = std::make_unique<outbound::client>(server.io().get_executor(), models);
    handler.upstream.scheme = "http";
    // Carries the port and is what the model sees in its Host header; hostname and port below are
    // the separate parts.
    handler.upstream.host = model->authority();
    handler.upstream.hostname = "127.0.0.1";
    handler.upstream.port = std::to_string(model->port());
    handler.upstream.path = handler.upstream.requestPath = "/v1/audio/speech";
    ASSERT_TRUE(server.start(handler)) << server.error();
  }
  // Stops the server before any member is destroyed: it works with handler, which is declared last
  // and so destroyed first.
  void TearDown() override { server.stop(); }
  // Sends the request and returns without reading a reply. Each header in extra must end in its
  // own CRLF, as the text is pasted in before Content-Length.
  std::unique_ptr<testing_support::raw_connection> browser(const std::string& extra = "", const std::string& body = "{\"input\":\"hi\"}") {
    auto c = std::make_unique<testing_support::raw_connection>("127.0.0.1", server.port(), 10s);
    c->send("POST /audio-api/speech HTTP/1.1\r\nHost: box\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
    return c;
  }
  // One whole exchange, with the log lines of its request.
  std::optional<testing_support::raw_reply> exchange(std::string& log, const std::string& extra = "",
                                                     const std::string& body = "{\"input\":\"hi\"}") {
    std::optional<testing_support::raw_reply> r;
    // The next request's id is one above the counter, worked out before the request is sent. Once
    // the exchange is over the counter itself is that id, which is what the diag_lines calls pass.
    // This holds only while a test sends one request at a time.
    log = logged_during([&] { r = browser(extra, body)->read_reply(); }, relay::speechRequests + 1);
    return r;
  }

  std::unique_ptr<stand_in_server> model;
  testing_support::loopback_server server;  // its event loop outlives the handler's connection pool
  forwardOnly handler;
};

stand_in_reply audio(int status, std::string body, std::vector<header_field> headers = {}) {
  stand_in_reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

bool has_line(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

TEST_F(Relay, TheModelSeesOnlyTheRebuiltRequest) {
  start([](const recorded_request&, wire_channel&) { return audio(200, "RIFF"); });
  std::string log;
  auto r = exchange(log,
                    "X-VQ-User-ID: 42\r\nX-VQ-USER-TICKET: t\r\nCookie: c=1\r\nUser-Agent: browser\r\n"
                    "Accept: */*\r\nOrigin: https://page\r\nTe: trailers\r\nConnection: keep-alive, Upgrade\r\n"
                    "Upgrade: h2c\r\nX-Forwarded-For: 1.2.3.4\r\nForwarded: for=x\r\nContent-Type: text/plain\r\n",
                    R"({"input":"hi","voice":"a"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->body, "RIFF");
  ASSERT_EQ(model->requests().size(), 1u);
  // The whole head is compared, so a header that is added, lost or moved fails the test. The
  // Content-Type is the job's, not the browser's text/plain, and Accept-Encoding is the relay's
  // own, as the browser sent none. 26 is the length of the body.
  EXPECT_EQ(model->requests()[0].raw_head, "POST /v1/audio/speech HTTP/1.1\r\nHost: " + model->authority() +
                                               "\r\nContent-Length: 26\r\nAuthorization: Bearer k1\r\n"
                                               "Content-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(model->requests()[0].body, R"({"input":"hi","voice":"a"})");
}

TEST_F(Relay, RequestBodyFramingFollowsTheBrowser) {
  start([](const recorded_request&, wire_channel&) { return audio(200, "ok"); });
  handler.apiKey = "";
  // A chunked browser body streams on chunked; a declared empty body is sent as length 0.
  auto c = std::make_unique<testing_support::raw_connection>("127.0.0.1", server.port(), 10s);
  // Chunks of 5 and 2 bytes, {"a": and 1}, which the model should receive as the one body {"a":1}.
  // The next request uses the same connection, so this reply has to be read to its end first.
  c->send("POST /audio-api/speech HTTP/1.1\r\nHost: box\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n");
  ASSERT_TRUE(c->read_reply());
  c->send("POST /audio-api/speech HTTP/1.1\r\nHost: box\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(c->read_reply());
  ASSERT_TRUE(model->wait_for_requests(2, 5s));
  auto first = model->requests()[0], second = model->requests()[1];
  EXPECT_TRUE(first.chunked);
  EXPECT_EQ(first.body, "{\"a\":1}");
  EXPECT_FALSE(first.header("Authorization"));
  EXPECT_EQ(second.header("Content-Length"), "0");
  EXPECT_EQ(second.body, "");
}

TEST_F(Relay, StatusHeadersAndBodyAreRelayed) {
  const std::string error60 = R"({"error":{"message":"voice not found","code":"bad_voice_x"}})";
  ASSERT_EQ(error60.size(), 60u);
  start([&](const recorded_request&, wire_channel&) {
    // Connection names X-Trace, so that header is dropped along with Keep-Alive, while Server
    // passes through.
    return audio(500, error60, {{"Content-Type", "application/json"}, {"Connection", "keep-alive, X-Trace"},
                                {"X-Trace", "1"}, {"Keep-Alive", "timeout=5"}, {"Server", "m"}});
  });
  std::string log;
  auto r = exchange(log);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(r->body, error60);
  EXPECT_EQ(r->header("Content-Length"), "60");
  EXPECT_EQ(r->header("Server"), "m");
  EXPECT_FALSE(r->header("X-Trace"));
  EXPECT_FALSE(r->header("Keep-Alive"));
  // The exchange has finished, so the counter still holds its id.
  std::uint64_t id = relay::speechRequests;
  auto lines = diag_lines(log, id);
  ASSERT_EQ(lines.size(), 5u) << log;
  EXPECT_TRUE(lines[2].starts_with("stage=model-response status=500 elapsed_ms=")) << lines[2];
  // The stage depends on the size of the body and not on the status: 60 bytes are more than 44, so
  // an error reply logs it too.
  EXPECT_TRUE(lines[3].starts_with("stage=audio-received elapsed_ms=")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("stage=finished last_stage=model-response")) << lines[4];
}

TEST_F(Relay, InterimRepliesAndUpgrades) {
  start([](const recorded_request& r, wire_channel& ch) {
    if (r.body.find("upgrade") != std::string::npos) {
      ch.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
      return testing_support::handler_result(scripted{true});  // the stand-in would even read on
    }
    // The interim reply's hop-by-hop headers stay behind, as a final reply's do.
    ch.send("HTTP/1.1 103 Early Hints\r\nConnection: X-Hop\r\nLink: </a>; rel=preload\r\nX-Hop: 1\r\n"
            "Keep-Alive: timeout=5\r\nUpgrade: h2c\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    return testing_support::handler_result(scripted{true});
  });
  auto c = browser();
  // An interim reply is read as a reply of its own, so the final 200 takes a second read_reply.
  auto hint = c->read_reply();
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->head, "HTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n\r\n");
  auto final_reply = c->read_reply();
  ASSERT_TRUE(final_reply);
  EXPECT_EQ(final_reply->body, "ok");

  std::string log;
  auto r = exchange(log, "", "{\"input\":\"upgrade\"}");
  ASSERT_TRUE(r);
  // A 101 is logged as the model's response, but the browser gets the same 502 as for a model that
  // cannot be reached.
  EXPECT_EQ(r->status(), 502);
  EXPECT_EQ(r->body, relay::errorBody("Tirrel无法连接所选Kovra的语音合成模型"));
  EXPECT_TRUE(has_line(log, "stage=model-response status=101"));
  std::size_t before = model->connections();
  auto again = browser();
  ASSERT_TRUE(again->read_reply());  // the 103
  auto after = again->read_reply();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "ok");
  EXPECT_EQ(model->connections(), before + 1);  // the switched connection was not reused
}

TEST_F(Relay, GzipIsDecodedAndTrailersFollowTheBody) {
  const std::string pcm(20000, '\x11');
  start([&](const recorded_request& r, wire_channel& ch) -> testing_support::handler_result {
    if (r.body.find("trailers") != std::string::npos) {
      // Trailer is hop-by-hop and is taken out of the model's headers, yet the browser must still
      // see X-Sum announced before the body and receive it after the last chunk.
      ch.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n" + testing_support::chunk("abc") +
              "0\r\nX-Sum: abc\r\n\r\n");
      return scripted{true};
    }
    return audio(200, testing_support::gzip(pcm), {{"Content-Encoding", "gzip"}, {"Content-Type", "audio/pcm"}});
  });
  std::string log;
  auto r = exchange(log);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, pcm);
  EXPECT_FALSE(r->header("Content-Encoding"));
  // A length from the model would count compressed bytes, and the decoded size is not known until
  // the end of the stream, so the reply goes out chunked.
  EXPECT_FALSE(r->header("Content-Length"));
  EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");

  r = exchange(log, "", "{\"input\":\"trailers\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Trailer"), "X-Sum");
  EXPECT_EQ(r->body, "abc");
  EXPECT_EQ(r->trailers, "X-Sum: abc\r\n");
}

TEST_F(Relay, FirstAudioNeedsMoreThan44Bytes) {
  start([](const recorded_request& r, wire_channel& ch) -> testing_support::handler_result {
    std::string kind = r.body;
    if (kind.find("split") != std::string::npos) {
      // Neither 20 nor 25 bytes passes 44, but their sum of 45 does, so the count has to run on
      // across reads.
      ch.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + testing_support::chunk(std::string(20, 'a')));
      ch.pause(300ms);
      ch.send(testing_support::chunk(std::string(25, 'b')) + "0\r\n\r\n");
      return scripted{true};
    }
    // The request body picks the size of the reply: 45 bytes if it contains "45", otherwise 44.
    return audio(200, std::string(kind.find("45") != std::string::npos ? 45 : 44, 'x'));
  });
  struct case_t {
    std::string body;
    // How many audio-received lines the request should log: none at 44 bytes, a single one from 45
    // on.
    int lines5;
  };
  for (const case_t& c : {case_t{"{\"n\":44}", 0}, case_t{"{\"n\":45}", 1}, case_t{"{\"n\":\"split\"}", 1}}) {
    std::string log;
    auto r = exchange(log, "", c.body);
    ASSERT_TRUE(r);
    auto lines = diag_lines(log, relay::speechRequests);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("stage=audio-received"); }),
              c.lines5)
        << c.body;
  }
}

TEST_F(Relay, AudioStreamsAsItArrives) {
  start([](const recorded_request&, wire_channel& ch) {
    ch.send("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Sets the timeline for the limits below: the head at about 0 ms, "first" at 1000 ms and
    // "second" at 3000 ms. Each limit is 100 ms short of the next step, so a relay that held data
    // back until more arrived would miss it.
    ch.pause(1000ms);
    ch.send(testing_support::chunk("first"));
    ch.pause(2000ms);
    ch.send(testing_support::chunk("second") + "0\r\n\r\n");
    return scripted{true};
  });
  auto t0 = std::chrono::steady_clock::now();
  auto c = browser();
  std::string got = c->read_some(3s);
  auto head_at = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_LT(head_at, 900ms);  // the head is flushed before any body byte exists
  // A read may return any part of the stream, so the pieces are gathered until the text is there.
  // An empty read ends the loop, and the checks below then fail without waiting further.
  while (got.find("first") == std::string::npos) {
    std::string more = c->read_some(2s);
    if (more.empty()) break;
    got += more;
  }
  auto first_at = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(got.find("5\r\nfirst\r\n"), std::string::npos);
  EXPECT_LT(first_at, 2900ms);  // delivered while the model still holds the second chunk
  EXPECT_EQ(got.find("second"), std::string::npos);
}

TEST_F(Relay, ABrokenModelStreamCutsTheReplyShort) {
  start([](const recorded_request&, wire_channel& ch) {
    // Promises 100 bytes and sends 10, so the status and length have already gone to the browser
    // when the stream breaks.
    ch.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    // Gives the relay time to read the ten bytes, since a reset can discard data that has not been
    // read yet.
    ch.pause(100ms);
    ch.reset();
    return scripted{};
  });
  std::string raw;
  // Read as raw bytes up to the close, because the reply never becomes complete. With the 200
  // already sent, the failure can no longer turn into a 502; the browser can tell only from the
  // early close.
  std::string log = logged_during([&] { raw = browser()->read_until_close(); }, relay::speechRequests + 1);
  EXPECT_NE(raw.find("Content-Length: 100\r\n"), std::string::npos);
  EXPECT_EQ(raw.substr(raw.size() - 10), "0123456789");  // then the connection closed
  EXPECT_NE(log.find("reading the model's reply failed"), std::string::npos) << log;
  auto lines = diag_lines(log, relay::speechRequests);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("stage=finished last_stage=model-response"));
}

// A browser that leaves while the relay waits for the model, by closing its connection or by
// resetting it, ends the exchange at once: the model's connection closes, and the next request
// opens a new one.
TEST_F(Relay, ABrowserThatLeavesClosesTheModelConnection) {
  std::atomic<bool> model_saw_close{false};
  start([&](const recorded_request&, wire_channel& ch) {
    ch.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + testing_support::chunk("first"));
    model_saw_close = ch.wait_closed(5s);
    return scripted{};
  });
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    // Cleared for each round, or the second would pass on the first one's result.
    model_saw_close = false;
    const std::size_t before = model->connections();
    auto c = browser();
    std::string got;
    // Seeing "first" shows that the reply is under way, so the browser leaves in the middle of an
    // open stream.
    for (int i = 0; i < 20 && got.find("first") == std::string::npos; ++i) got += c->read_some(500ms);
    ASSERT_NE(got.find("first"), std::string::npos);
    reset ? c->reset() : c->close();
    for (int i = 0; i < 100 && !model_saw_close; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(model_saw_close);
    // One new connection per round: the one cut off in the round before must not go back into the
    // pool.
    EXPECT_EQ(model->connections(), before + 1) << "the request went over a model connection used before";
  }
}

TEST_F(Relay, NoReplyHeadMeansTheModelIsUnreachable) {
  outbound::profile models = outbound::model_profile();
  models.reply_head_timeout = 300ms;
  start([](const recorded_request&, wire_channel& ch) {
    ch.pause(3s);
    return scripted{};
  }, models);
  std::string log;
  auto r = exchange(log);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 502);
  EXPECT_EQ(r->body, relay::errorBody("Tirrel无法连接所选Kovra的语音合成模型"));
  auto lines = diag_lines(log, relay::speechRequests);
  ASSERT_FALSE(lines.empty());
  // No reply head came, so the last stage is still the one the handler marked before forwarding.
  EXPECT_TRUE(lines.back().starts_with("stage=finished last_stage=deployment-selected")) << lines.back();
  EXPECT_FALSE(has_line(log, "model-response"));

  // A key the model could never receive fails before anything is sent.
  handler.apiKey = "a\nb";
  // A line feed cannot be part of a header value, so the browser gets its 502 with no new
  // connection made to the model.
  std::size_t before = model->connections();
  r = exchange(log);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 502);
  EXPECT_EQ(model->connections(), before);
}

}  // namespace
