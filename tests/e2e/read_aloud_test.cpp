// Read-aloud from the browser's side against the real binary: lookups through a forward proxy
// (plain and CONNECT with TLS), models on private addresses of this test's own network.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "tests/e2e/harness.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/stand_in_proxy.hpp"
#include "tests/support/stand_in_server.hpp"
#include "tests/support/test_pki.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

const std::string boxDomain = "mybox.ondrel.home";

stand_in_reply json(int status, std::string body) {
  stand_in_reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back(header_field{"Content-Type", "application/json"});
  return r;
}

std::string randomAudio(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

class ReadAloud : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e2e::add_loopback_address("10.77.0.1/32"));
    ASSERT_TRUE(e2e::add_loopback_address("fd77::1/128"));
    std::string error;
    auto p = test_pki::create(dir.path(), &error);
    ASSERT_TRUE(p) << error;
    pki.emplace(std::move(*p));

    // The model streams its audio in 4 KiB chunks a little apart, chunked.
    auto speak = [this](const recorded_request&, wire_channel& ch) {
      ch.send("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (std::size_t off = 0; off < audio.size(); off += 4096) {
        ch.send(chunk(std::string_view(audio).substr(off, 4096)));
        if (off % (64 * 1024) == 0) ch.pause(5ms);
      }
      ch.send("0\r\n\r\n");
      return handler_result(scripted{true});
    };
    server_options v4;
    v4.address = "10.77.0.1";
    modelV4 = stand_in_server::start(v4, speak, &error);
    ASSERT_TRUE(modelV4) << error;
    server_options v6;
    v6.address = "fd77::1";
    modelV6 = stand_in_server::start(v6, speak, &error);
    ASSERT_TRUE(modelV6) << error;

    settings = stand_in_server::start({}, [](const recorded_request&, wire_channel&) {
      return json(200, R"([{"config":{"ttsEngine":{"packageId":"cloud.ondrel.kovra.demo","deploymentId":"d1"}}}])");
    }, &error);
    ASSERT_TRUE(settings) << error;
    std::string v4At = modelV4->authority(), v6At = modelV6->authority();
    internal = stand_in_server::start({}, [v4At](const recorded_request&, wire_channel&) {
      return json(200, R"([{"id":"d1","status":"succeeded","apiUrl":"http://)" + v4At + R"(/v1","apiKey":"k1"}])");
    }, &error);
    ASSERT_TRUE(internal) << error;

    proxy_options po;
    po.routes["config-db.lumasong.ondrel.internal:80"] = endpoint{"127.0.0.1", settings->port()};
    po.routes["kovra-demo.apps.ondrel.internal:80"] = endpoint{"127.0.0.1", internal->port()};
    forward = stand_in_proxy::start(po, &error);
    ASSERT_TRUE(forward) << error;
  }

  // The public deployment list: TLS with a certificate for `names`, issued by `by`.
  void publicList(const std::vector<std::string>& names, issuer by) {
    auto cert = pki->issue("public", names, by);
    ASSERT_TRUE(cert);
    server_options tls;
    tls.cert_file = cert->cert_path;
    tls.key_file = cert->key_path;
    std::string v6At = modelV6->authority(), error;
    publicDeployments = stand_in_server::start(tls, [v6At](const recorded_request&, wire_channel&) {
      return json(200, R"([{"id":"d1","status":"succeeded","apiUrl":"http://)" + v6At + R"(","apiKey":""}])");
    }, &error);
    ASSERT_TRUE(publicDeployments) << error;
    forward->set_route("demo." + boxDomain + ":443", endpoint{"127.0.0.1", publicDeployments->port()});
  }

  std::unique_ptr<e2e::service_process> startService() {
    auto p = std::make_unique<e2e::service_process>(std::map<std::string, std::string>{
        {"ONDREL_BOX_DOMAIN", boxDomain},
        {"HTTP_PROXY", forward->url()},
        {"HTTPS_PROXY", forward->url()},
        {"SSL_CERT_FILE", pki->ca_path()}});
    EXPECT_TRUE(p->wait_listening()) << p->log();
    return p;
  }

  std::optional<raw_reply> speak(const std::string& credentials) {
    raw_connection c("127.0.0.1", 8080, 20s);
    std::string body = R"({"input":"你好","voice":"a"})";
    c.send("POST /audio-api/speech HTTP/1.1\r\nHost: " + boxDomain + "\r\nX-VQ-User-ID: 42\r\n" + credentials +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.read_reply();
  }

  scoped_temp_dir dir;
  std::optional<test_pki> pki;
  const std::string audio = randomAudio(300 * 1024 + 17);
  std::unique_ptr<stand_in_server> modelV4, modelV6, settings, internal, publicDeployments;
  std::unique_ptr<stand_in_proxy> forward;
};

TEST_F(ReadAloud, InternalLookupAndAnIPv4Model) {
  auto service = startService();
  auto r = speak("X-VQ-USER-TICKET: t1\r\nCookie: session=1\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->header("Content-Type"), "audio/wav");
  EXPECT_TRUE(r->body == audio) << "audio differs: " << r->body.size() << " bytes";

  ASSERT_EQ(modelV4->requests().size(), 1u);
  const auto m = modelV4->requests()[0];
  EXPECT_EQ(m.raw_head, "POST /v1/audio/speech HTTP/1.1\r\nHost: " + modelV4->authority() +
                            "\r\nContent-Length: 30\r\nAuthorization: Bearer k1\r\nContent-Type: application/json\r\n"
                            "Accept-Encoding: gzip\r\n\r\n");
  // Both lookups went through the proxy in absolute form.
  auto seen = forward->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].raw_head.starts_with("GET http://config-db.lumasong.ondrel.internal/_zkt/ext/db/lumasong-config?"
                                           "X_ZKTAPI_UID=42&limit=1&selector="));
  EXPECT_TRUE(seen[1].raw_head.starts_with("GET http://kovra-demo.apps.ondrel.internal/api/v1/deployments HTTP/1.1\r\n"));
  EXPECT_EQ(seen[1].header("X-Vq-User-Ticket"), "t1");

  auto lines = service->log_lines("[SpeechDiag] request=1 ", 6);
  ASSERT_EQ(lines.size(), 6u) << service->log();
  const char* stages[] = {"stage=start", "stage=deployment-response status=200", "stage=deployment-selected",
                          "stage=model-response status=200", "stage=audio-received",
                          "stage=finished last_stage=model-response"};
  for (int i = 0; i < 6; ++i) EXPECT_NE(lines[i].find(stages[i]), std::string::npos) << lines[i];
}

TEST_F(ReadAloud, PublicLookupOverTLSAndAnIPv6Model) {
  publicList({"demo." + boxDomain}, issuer::trusted);
  auto service = startService();
  auto r = speak("Zkt-Api-Auth-Token: tok\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200) << r->body << service->log();
  EXPECT_TRUE(r->body == audio);
  ASSERT_EQ(publicDeployments->requests().size(), 1u);
  const auto d = publicDeployments->requests()[0];
  EXPECT_EQ(d.tls_server_name, "demo." + boxDomain);
  EXPECT_EQ(d.raw_head, "GET /api/v1/deployments HTTP/1.1\r\nHost: demo." + boxDomain +
                            "\r\nUser-Agent: speech-proxy/1.0\r\nCookie: \r\nZkt-Api-Auth-Token: tok\r\n"
                            "Accept-Encoding: gzip\r\n\r\n");
  bool tunnelled = false;
  for (const auto& p : forward->requests()) tunnelled |= p.raw_head.starts_with("CONNECT demo." + boxDomain + ":443 HTTP/1.1\r\n");
  EXPECT_TRUE(tunnelled);
  ASSERT_EQ(modelV6->requests().size(), 1u);
  EXPECT_FALSE(modelV6->requests()[0].header("Authorization"));  // empty key: no header
}

TEST_F(ReadAloud, UntrustedDeploymentServiceIsRefused) {
  struct case_t {
    std::string name;
    std::vector<std::string> names;
    issuer by;
  };
  for (const case_t& c : {case_t{"wrong name", {"other." + boxDomain}, issuer::trusted},
                          case_t{"untrusted CA", {"demo." + boxDomain}, issuer::untrusted}}) {
    SCOPED_TRACE(c.name);
    publicList(c.names, c.by);
    auto service = startService();
    auto r = speak("Cookie: session=1\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 502);
    EXPECT_EQ(r->body, "{\"error\":\"无法读取语音合成模型部署信息\"}\n");
    EXPECT_TRUE(publicDeployments->requests().empty());
    EXPECT_TRUE(modelV6->requests().empty());
  }
}

}  // namespace
