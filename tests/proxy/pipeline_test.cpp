// The pipeline's lookups and refusals, in process, against stand-in lookup services.
#include "tests/proxy/pipeline_fixture.hpp"

namespace {

using namespace pipeline_testing;

// Header constants are whole lines with their CRLF, because browse() pastes them unchanged into
// the request head.
const std::string user = "X-VQ-User-ID: 42\r\n";
const std::string ticket = "X-VQ-USER-TICKET: t1\r\n";

// No commas are added here; a caller with two records puts one between them.
std::string deploymentList(const std::string& records) { return "[" + records + "]"; }
std::string record(const std::string& id, const std::string& status, const std::string& apiUrl,
                   const std::string& extra = "") {
  // `extra` follows the last member directly, so it has to begin with a comma, as in
  // ,"accessible":false.
  return R"({"id":")" + id + R"(","status":")" + status + R"(","apiUrl":")" + apiUrl + "\"" + extra + "}";
}

class Pipeline : public service_fixture {};

// One refusal: what the two lookups answer, the browser's credential headers, and the reply and
// log that must follow. The message is the bare text, which errorBody wraps for the comparison.
struct refusal_case {
  std::string name;
  service_fixture::answer settings, deployments;
  std::string headers;
  int status;
  std::string message;
  bool deploymentLine;  // line 2 written
  std::string lastStage;
};

TEST_F(Pipeline, RefusalsOfTheLookupSteps) {
  outbound::profile lookups = outbound::lookup_profile();
  // Shorter than the 3 s pause of slowBody, so that case runs into the timeout.
  lookups.total_timeout = 1s;
  start(lookups);
  auto settingsJSON = [](const std::string& config) {
    return json(200, R"([{"config":)" + config + "}]");
  };
  // The head and one of the 100 promised bytes arrive before the stall. The status is thus already
  // accepted, and the refusal is the one for a malformed body, not the one for an unreachable
  // service. The empty scripted is returned because the handler has written to the channel itself.
  auto slowBody = [](const recorded_request&, wire_channel& ch) -> testing_support::handler_result {
    ch.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[");
    ch.pause(3s);
    return scripted{};
  };
  auto ok = json(200, settingsOK);
  // Also fills the deployments column of cases refused before that lookup is made.
  auto none = json(200, "[]");
  auto ready = json(200, deploymentList(record("d1", "succeeded", "http://10.0.0.5:8000")));
  const std::string notReadyURL = "http://10.0.0.5:8000";
  // The cases follow the order of the pipeline's checks, and the last stage moves from start to
  // config-read to deployment-selected with them. Only the first settings record counts: readAloud
  // false there refuses although the second says true. The status is compared with its case, so
  // "Succeeded" is not ready. An explicit false in either access member refuses, whereas
  // accessible null gets as far as the address check. An empty Cookie header counts as no
  // credentials.
  const refusal_case cases[] = {
      {"settings 500", json(500, "{}"), none, user + ticket, 502, "无法读取当前用户的音频插件设置", false, "start"},
      {"settings redirect", json(302, ""), none, user + ticket, 502, "无法读取当前用户的音频插件设置", false, "start"},
      {"settings not JSON", json(200, "<html>"), none, user + ticket, 502, "音频插件设置格式错误", false, "start"},
      {"settings object", json(200, "{}"), none, user + ticket, 502, "音频插件设置格式错误", false, "start"},
      {"settings type mismatch", json(200, R"([{"config":{"ttsEngine":{"deploymentId":5}}}])"), none, user + ticket,
       502, "音频插件设置格式错误", false, "start"},
      {"settings body too slow", slowBody, none, user + ticket, 502, "音频插件设置格式错误", false, "start"},
      {"settings empty", json(200, "[]"), none, user + ticket, 409, "请先在音频插件设置中选择已部署的语音合成模型", false, "start"},
      {"settings null", json(200, "null"), none, user + ticket, 409, "请先在音频插件设置中选择已部署的语音合成模型", false, "start"},
      {"no deployment chosen", settingsJSON(R"({"ttsEngine":{"packageId":"cloud.ondrel.kovra.demo"}})"), none,
       user + ticket, 409, "请先在音频插件设置中选择已部署的语音合成模型", false, "start"},
      {"read-aloud off", json(200, R"([{"config":{"ttsEngine":{"packageId":"cloud.ondrel.kovra.demo","deploymentId":"d1"},"audioFeatures":{"readAloud":false}}},{"config":{"audioFeatures":{"readAloud":true}}}])"),
       none, user + ticket, 403, "网页朗读已关闭", false, "config-read"},
      {"bare prefix", settingsJSON(R"({"ttsEngine":{"packageId":"cloud.ondrel.kovra.","deploymentId":"d1"}})"), none,
       user + ticket, 409, "语音合成模型部署信息无效，请重新选择模型", false, "config-read"},
      {"bad package", settingsJSON(R"({"ttsEngine":{"packageId":"cloud.ondrel.kovra.My_TTS","deploymentId":"d1"}})"),
       none, user + ticket, 409, "语音合成模型部署信息无效，请重新选择模型", false, "config-read"},
      {"foreign package", settingsJSON(R"({"ttsEngine":{"packageId":"demo","deploymentId":"d1"}})"), none,
       user + ticket, 409, "语音合成模型部署信息无效，请重新选择模型", false, "config-read"},
      {"no credentials", ok, none, user + "Cookie: \r\n", 503, "未收到Tirrel登录凭据，请通过Ondrel客户端重新打开音频插件", false,
       "config-read"},
      {"deployments 500", ok, json(500, "{}"), user + ticket, 502, "无法读取当前用户的语音合成模型部署信息", true, "config-read"},
      {"deployments malformed", ok, json(200, R"([{"id":7}])"), user + ticket, 502, "语音合成模型部署信息格式错误", true,
       "config-read"},
      {"deployment gone", ok, json(200, deploymentList(record("d2", "succeeded", notReadyURL))), user + ticket, 404,
       "语音合成模型部署已变更，请重新选择已部署模型", true, "config-read"},
      {"not succeeded", ok, json(200, deploymentList(record("d1", "Succeeded", notReadyURL))), user + ticket, 409,
       "所选语音合成模型尚未就绪", true, "config-read"},
      {"not accessible", ok, json(200, deploymentList(record("d1", "succeeded", notReadyURL, R"(,"accessible":false)"))),
       user + ticket, 409, "所选语音合成模型尚未就绪", true, "config-read"},
      {"interface not accessible", ok,
       json(200, deploymentList(record("d1", "succeeded", notReadyURL, R"(,"apiAccessible":false)"))), user + ticket,
       409, "所选语音合成模型尚未就绪", true, "config-read"},
      {"first record with the id wins", ok,
       json(200, deploymentList(record("d1", "pending", notReadyURL) + "," + record("d1", "succeeded", notReadyURL))),
       user + ticket, 409, "所选语音合成模型尚未就绪", true, "config-read"},
      {"interface address unparsable", ok,
       json(200, deploymentList(record("d1", "succeeded", "http://10.0.0.5:abc", R"(,"accessible":null)"))),
       user + ticket, 409, "语音合成模型接口地址无效", true, "deployment-selected"},
      {"interface address public", ok, json(200, deploymentList(record("d1", "succeeded", "http://8.8.8.8:8000"))),
       user + ticket, 409, "语音合成模型没有有效的Kovra局域网地址", true, "deployment-selected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Handlers run under the same mutex, so this waits for one still busy, such as slowBody of the
    // previous case. Calling it from inside an answer would deadlock.
    answerSettings(c.settings);
    answerDeployments(c.deployments);
    // The number the next request will get, so it has to be read before browse() sends it; nothing
    // else may send requests in between.
    std::uint64_t id = relay::speechRequests + 1;
    std::optional<testing_support::raw_reply> r;
    // The reply leaves through the captured r, since logged_during returns the log. It waits for
    // the finishing line, which may come after the reply.
    std::string log = logged_during([&] { r = browse(c.headers); }, id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), c.status);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, relay::errorBody(c.message));
    auto lines = diag_lines(log, id);
    // With a single line, front and back would be the same one and the two checks below could not
    // both hold.
    ASSERT_GE(lines.size(), 2u) << log;
    EXPECT_EQ(lines.front(), "stage=start");
    // Only the prefix is compared, as the elapsed time differs from run to run.
    EXPECT_TRUE(lines.back().starts_with("stage=finished last_stage=" + c.lastStage + " elapsed_ms=")) << lines.back();
    // This line shows whether the deployment lookup got an HTTP answer, even a 500, or was not
    // reached at all.
    bool line2 = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("stage=deployment-response status=");
    });
    EXPECT_EQ(line2, c.deploymentLine);
  }
}

TEST_F(Pipeline, UnreachableLookups) {
  start();
  // Both stand-ins stop: nothing listens on their ports any more.
  std::string settingsAt = settings->authority();
  // start() copied the address into the proxy's URL function, so the proxy goes on calling this
  // port after the server is gone.
  settings.reset();
  auto r = browse(user + ticket);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 502);
  // A failed connection has its own message, distinct from the one for a settings reply with
  // status 500.
  EXPECT_EQ(r->body, relay::errorBody("无法读取音频插件设置"));
}

TEST_F(Pipeline, UnreachableDeploymentService) {
  start();
  internal.reset();
  auto r = browse(user + ticket);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 502);
  EXPECT_EQ(r->body, relay::errorBody("无法读取语音合成模型部署信息"));
}

TEST_F(Pipeline, LookupRequestsCarryTheRightCredentials) {
  start();
  // The ticket wins even when cookies are present; it goes to the internal address.
  browse(user + ticket + "Cookie: c=1\r\nZkt-Api-Auth-Token: tok\r\n");
  ASSERT_TRUE(internal->wait_for_requests(1, 5s));
  auto in = internal->requests()[0];
  // Comparing the raw head fixes the order of the headers and proves that the cookie and the token
  // stay behind when a ticket is sent.
  EXPECT_EQ(in.raw_head, "GET /api/v1/deployments?pkg=demo HTTP/1.1\r\nHost: " + internal->authority() +
                             "\r\nUser-Agent: speech-proxy/1.0\r\nX-Vq-User-Ticket: t1\r\nAccept-Encoding: gzip\r\n\r\n");
  auto s = settings->requests()[0];
  // Decoded, the selector is {"key":"setting","scope":"mybox::42"}: the fixture's name for the box
  // joined to the user id from the request header.
  EXPECT_EQ(s.raw_head.substr(0, s.raw_head.find("\r\n")),
            "GET /_zkt/ext/db/lumasong-config?X_ZKTAPI_UID=42&limit=1&selector=%7B%22key%22%3A%22setting%22%2C%22scope"
            "%22%3A%22mybox%3A%3A42%22%7D HTTP/1.1");
  EXPECT_EQ(s.header("X-Vq-User-Id"), "42");

  // Without a ticket: the public address, with both credential headers even when one is empty.
  browse(user + "zkt-api-auth-token: tok\r\n");
  ASSERT_TRUE(publicList->wait_for_requests(1, 5s));
  auto pub = publicList->requests()[0];
  EXPECT_EQ(pub.raw_head, "GET /api/v1/deployments?pkg=demo HTTP/1.1\r\nHost: " + publicList->authority() +
                              "\r\nUser-Agent: speech-proxy/1.0\r\nCookie: \r\nZkt-Api-Auth-Token: tok\r\n"
                              "Accept-Encoding: gzip\r\n\r\n");
  browse(user + "Cookie: a=1; b=2\r\n");
  ASSERT_TRUE(publicList->wait_for_requests(2, 5s));
  EXPECT_EQ(publicList->requests()[1].header("Cookie"), "a=1; b=2");
  EXPECT_EQ(publicList->requests()[1].header("Zkt-Api-Auth-Token"), "");
}

TEST_F(Pipeline, RedirectsAreNotFollowed) {
  start();
  answerSettings([this](const recorded_request&, wire_channel&) {
    stand_in_reply r = json_reply(302, "");
    r.headers.push_back(header_field{"Location", "http://" + internal->authority() + "/elsewhere"});
    return r;
  });
  auto r = browse(user + ticket);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 502);
  EXPECT_EQ(r->body, relay::errorBody("无法读取当前用户的音频插件设置"));
  // The refusal comes before the deployment lookup, so a request here could only be the redirect
  // being followed.
  EXPECT_EQ(internal->requests().size(), 0u);
}

}  // namespace
