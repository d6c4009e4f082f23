// The box around the service in the end-to-end tests: a test CA, the settings service and the
// internal deployment list, reached through a stand-in forward proxy, and the service started
// with the environment that points it at them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>

#include "tests/e2e/harness.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/raw_client.hpp"
#include "tests/support/stand_in_proxy.hpp"
#include "tests/support/stand_in_server.hpp"
#include "tests/support/test_pki.hpp"

namespace e2e {

using namespace std::chrono_literals;

inline const std::string boxDomain = "mybox.ondrel.home";
// The private address on this namespace's loopback where the test models listen.
inline const std::string modelHost = "10.77.0.1";
// The ticket header of a box user whose deployment the stand-in lists.
inline const std::string ticket = "X-VQ-USER-TICKET: t1\r\n";

inline testing_support::stand_in_reply json(int status, std::string body) {
  testing_support::stand_in_reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.push_back(testing_support::header_field{"Content-Type", "application/json"});
  return r;
}

inline std::string randomAudio(std::size_t n) {
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// The i-th piece of audio a streaming test model sends: 1000 bytes of one letter.
inline std::string piece(std::size_t i) { return std::string(1000, static_cast<char>('a' + i % 26)); }

class BoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::add_loopback_address(modelHost + "/32"));
    ASSERT_TRUE(testing_support::add_loopback_address("fd77::1/128"));
    std::string error;
    auto p = testing_support::test_pki::create(dir.path(), &error);
    ASSERT_TRUE(p) << error;
    pki.emplace(std::move(*p));
  }

  // The settings choose "cloud.ondrel.kovra.<package>", deployment d1; the package's internal
  // deployment list has d1 ready at `apiUrl` with `apiKey`. Replaces any earlier lookups.
  void lookups(const std::string& package, const std::string& apiUrl, const std::string& apiKey) {
    forward.reset();
    std::string error;
    settings = testing_support::stand_in_server::start(
        {},
        [package](const testing_support::recorded_request&, testing_support::wire_channel&) {
          return json(200, R"([{"config":{"ttsEngine":{"packageId":"cloud.ondrel.kovra.)" + package +
                               R"(","deploymentId":"d1"}}}])");
        },
        &error);
    ASSERT_TRUE(settings) << error;
    internal = testing_support::stand_in_server::start(
        {},
        [apiUrl, apiKey](const testing_support::recorded_request&, testing_support::wire_channel&) {
          return json(200, R"([{"id":"d1","status":"succeeded","apiUrl":")" + apiUrl + R"(","apiKey":")" + apiKey +
                               R"("}])");
        },
        &error);
    ASSERT_TRUE(internal) << error;

    testing_support::proxy_options po;
    po.routes["config-db.lumasong.ondrel.internal:80"] = testing_support::endpoint{"127.0.0.1", settings->port()};
    po.routes["kovra-" + package + ".apps.ondrel.internal:80"] =
        testing_support::endpoint{"127.0.0.1", internal->port()};
    forward = testing_support::stand_in_proxy::start(po, &error);
    ASSERT_TRUE(forward) << error;
  }

  // `extra`: more variables for the service's environment (settings a test shortens).
  // Options (the stand-ins' server_options or h2_options) for a model behind https on the model
  // address, its certificate for that address issued by the test CA as `name`.
  template <class Options>
  Options httpsModelOptions(const std::string& name) {
    Options o;
    o.address = modelHost;
    auto cert = pki->issue(name, {modelHost});
    EXPECT_TRUE(cert) << "no certificate for " << name;
    if (cert) {
      o.cert_file = cert->cert_path;
      o.key_file = cert->key_path;
    }
    return o;
  }

  std::unique_ptr<service_process> startService(const std::map<std::string, std::string>& extra = {}) {
    std::map<std::string, std::string> env{{"ONDREL_BOX_DOMAIN", boxDomain},
                                           {"HTTP_PROXY", forward->url()},
                                           {"HTTPS_PROXY", forward->url()},
                                           {"SSL_CERT_FILE", pki->ca_path()}};
    env.insert(extra.begin(), extra.end());
    auto p = std::make_unique<service_process>(env);
    EXPECT_TRUE(p->wait_listening()) << p->log();
    return p;
  }

  // The browser's read-aloud request with `body`; the whole reply must arrive within `limit`.
  std::optional<testing_support::raw_reply> say(const std::string& body, const std::string& credentials,
                                                std::chrono::milliseconds limit = 20s) {
    testing_support::raw_connection c("127.0.0.1", 8080, limit);
    c.send(speechRequest(body, credentials));
    return c.read_reply();
  }

  static std::string speechRequest(const std::string& body, const std::string& credentials) {
    return "POST /audio-api/speech HTTP/1.1\r\nHost: " + boxDomain + "\r\nX-VQ-User-ID: 42\r\n" + credentials +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // The six diagnostic lines of the service's first request, in order, for a request that
  // reached the model and got audio back.
  static void expectAllStages(const service_process& service) {
    auto lines = service.log_lines("[SpeechDiag] request=1 ", 6);
    ASSERT_EQ(lines.size(), 6u) << service.log();
    const char* stages[] = {"stage=start", "stage=deployment-response status=200", "stage=deployment-selected",
                            "stage=model-response status=200", "stage=audio-received",
                            "stage=finished last_stage=model-response"};
    for (int i = 0; i < 6; ++i) EXPECT_NE(lines[i].find(stages[i]), std::string::npos) << lines[i];
  }

  testing_support::temp_dir dir{"speech-e2e"};
  std::optional<testing_support::test_pki> pki;
  std::unique_ptr<testing_support::stand_in_server> settings, internal;
  std::unique_ptr<testing_support::stand_in_proxy> forward;
};

}  // namespace e2e
