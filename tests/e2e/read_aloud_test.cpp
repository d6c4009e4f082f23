// Read-aloud from the browser's side against the real binary: lookups through a forward proxy
// (plain and CONNECT with TLS), models on private addresses of this test's own network.
#include <gtest/gtest.h>

#include "tests/e2e/box.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;
using e2e::boxDomain;
using e2e::json;

// Fixture with one model on IPv4 and one on IPv6, both streaming the same audio. SetUp registers
// the IPv4 model for the internal lookup; a test that needs the public lookup calls publicList,
// whose answer points at the IPv6 model. Which lookup runs shows in which model gets the request.
class ReadAloud : public e2e::BoxTest {
 protected:
  void SetUp() override {
    BoxTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;

    // The model streams its audio in 4 KiB chunks a little apart, chunked.
    auto speak = [this](const recorded_request&, wire_channel& ch) {
      ch.send("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (std::size_t off = 0; off < audio.size(); off += 4096) {
        ch.send(chunk(std::string_view(audio).substr(off, 4096)));
        // True for every 16th chunk, starting with the first: the 307217 bytes go out as 76 chunks
        // with five pauses, at offsets 0, 65536, 131072, 196608 and 262144.
        if (off % (64 * 1024) == 0) ch.pause(5ms);
      }
      ch.send("0\r\n\r\n");
      return handler_result(scripted{true});
    };
    std::string error;
    server_options v4;
    v4.address = e2e::modelHost;
    modelV4 = stand_in_server::start(v4, speak, &error);
    ASSERT_TRUE(modelV4) << error;
    server_options v6;
    v6.address = "fd77::1";
    modelV6 = stand_in_server::start(v6, speak, &error);
    ASSERT_TRUE(modelV6) << error;

    lookups("demo", "http://" + modelV4->authority() + "/v1", "k1");
  }

  // The public deployment list: TLS with a certificate for `names`, issued by `by`.
  void publicList(const std::vector<std::string>& names, issuer by) {
    // Both the names and the issuer are the caller's choice, so a test can break one and keep the
    // other right.
    auto cert = pki->issue("public", names, by);
    ASSERT_TRUE(cert);
    server_options tls;
    tls.cert_file = cert->cert_path;
    tls.key_file = cert->key_path;
    std::string v6At = modelV6->authority(), error;
    publicDeployments = stand_in_server::start(tls, [v6At](const recorded_request&, wire_channel&) {
      // The empty apiKey is what the IPv6 test relies on when it expects no Authorization header.
      return json(200, R"([{"id":"d1","status":"succeeded","apiUrl":"http://)" + v6At + R"(","apiKey":""}])");
    }, &error);
    ASSERT_TRUE(publicDeployments) << error;
    // The proxy leads the public name to this loopback server. The port is known only once the
    // server runs, so the route is set last, and again on every call.
    forward->set_route("demo." + boxDomain + ":443", endpoint{"127.0.0.1", publicDeployments->port()});
  }

  // `credentials` is raw header lines, each ending in CRLF.
  std::optional<raw_reply> speak(const std::string& credentials) {
    return say(R"({"input":"你好","voice":"a"})", credentials);
  }

  // Declared before the models because their handlers read it through `this`: members are
  // destroyed in reverse order, so it outlives them. The odd 17 bytes make the last chunk a short
  // one.
  const std::string audio = e2e::randomAudio(300 * 1024 + 17);
  std::unique_ptr<stand_in_server> modelV4, modelV6, publicDeployments;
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
  // The length counts UTF-8 bytes: 10 before the text, 6 for the two characters, 11 up to the
  // voice and 3 to the end make 30.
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

  expectAllStages(*service);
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
  // The browser sent no Cookie, yet the expected head carries an empty one.
  EXPECT_EQ(d.raw_head, "GET /api/v1/deployments HTTP/1.1\r\nHost: demo." + boxDomain +
                            "\r\nUser-Agent: speech-proxy/1.0\r\nCookie: \r\nZkt-Api-Auth-Token: tok\r\n"
                            "Accept-Encoding: gzip\r\n\r\n");
  bool tunnelled = false;
  // Any matching CONNECT will do, since the proxy may record other requests too.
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
  // Each case spoils one thing only: a trusted issuer with the wrong name, then the right name
  // from an untrusted issuer.
  for (const case_t& c : {case_t{"wrong name", {"other." + boxDomain}, issuer::trusted},
                          case_t{"untrusted CA", {"demo." + boxDomain}, issuer::untrusted}}) {
    SCOPED_TRACE(c.name);
    publicList(c.names, c.by);
    auto service = startService();
    auto r = speak("Cookie: session=1\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 502);
    EXPECT_EQ(r->body, "{\"error\":\"无法读取语音合成模型部署信息\"}\n");
    // The refusal has to come during the TLS handshake, before the request with the browser's
    // cookie is sent.
    EXPECT_TRUE(publicDeployments->requests().empty());
    EXPECT_TRUE(modelV6->requests().empty());
  }
}

}  // namespace
