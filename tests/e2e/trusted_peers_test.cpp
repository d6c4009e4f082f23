// Whom the service believes: only the origin it verified may answer a lookup, a model's
// certificate must name the address it was reached at, and a reply belongs to the exchange that
// asked for it.
#include <gtest/gtest.h>

#include "tests/e2e/box.hpp"

// A namespace of its own: the e2e sources are built as one unity unit, where every file's
// anonymous namespace is the same one.
namespace {
namespace trusted {

using namespace std::chrono_literals;
using namespace testing_support;
using e2e::boxDomain;

const std::string lookupFailed = R"({"error":"无法读取语音合成模型部署信息"})" "\n";
const std::string modelFailed = R"({"error":"Tirrel无法连接所选Kovra的语音合成模型"})" "\n";
const std::string speech = R"({"input":"hi","voice":"a"})";
// Without a ticket, the deployment list comes from the package's public address over TLS,
// through the forward proxy's CONNECT.
const std::string cookie = "Cookie: session=1\r\n";

handler_result answerAudio(const recorded_request&, wire_channel&) {
  stand_in_reply r;
  r.body = "audio";
  r.headers.push_back(header_field{"Content-Type", "audio/wav"});
  return r;
}

// A deployment list naming d1 at `apiUrl`, as one whole reply framed by its length. `padding`
// spaces lead the body.
std::string listReply(const std::string& apiUrl, const std::string& apiKey, std::size_t padding = 0) {
  std::string body = std::string(padding, ' ') + R"([{"id":"d1","status":"succeeded","apiUrl":")" + apiUrl +
                     R"(","apiKey":")" + apiKey + R"("}])";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class TrustedPeers : public e2e::BoxTest {
 protected:
  // A model that answers every request with audio: plain, or TLS with `cert`.
  void startModel(std::unique_ptr<stand_in_server>& model, const std::string& address = e2e::modelHost,
                  const issued_cert* cert = nullptr) {
    server_options at;
    at.address = address;
    if (cert) {
      at.cert_file = cert->cert_path;
      at.key_file = cert->key_path;
    }
    std::string error;
    model = stand_in_server::start(at, answerAudio, &error);
    ASSERT_TRUE(model) << error;
  }

  static std::string urlOf(const stand_in_server& model) { return "http://" + model.authority() + "/v1"; }

  // Package "demo"'s public deployment list, with a certificate for its name from the test CA;
  // every request gets `wire` in one write.
  void publicList(std::string wire) {
    auto cert = pki->issue("public", {"demo." + boxDomain});
    ASSERT_TRUE(cert);
    server_options tls;
    tls.cert_file = cert->cert_path;
    tls.key_file = cert->key_path;
    std::string error;
    publicDeployments = stand_in_server::start(
        tls,
        [wire](const recorded_request&, wire_channel& ch) {
          ch.send(wire);
          return handler_result(scripted{true});
        },
        &error);
    ASSERT_TRUE(publicDeployments) << error;
    forward->set_route("demo." + boxDomain + ":443", endpoint{"127.0.0.1", publicDeployments->port()});
  }

  std::unique_ptr<stand_in_server> publicDeployments;
};

// The proxy answers CONNECT and, in the same write, a reply of its own naming another model. Only
// the origin behind the verified TLS handshake may answer the lookup: bytes before that handshake
// end the exchange.
TEST_F(TrustedPeers, BytesAfterTheProxysConnectReplyAreNotTheOriginsReply) {
  std::unique_ptr<stand_in_server> model, attacker;
  startModel(model);
  startModel(attacker);
  ASSERT_FALSE(HasFatalFailure());
  lookups("demo", urlOf(*model), "k1");
  publicList(listReply(urlOf(*model), "k1"));
  ASSERT_FALSE(HasFatalFailure());
  forward->set_after_established(listReply(urlOf(*attacker), "attacker-key"));

  auto service = startService();
  auto r = say(speech, cookie, 5s);
  ASSERT_TRUE(r) << service->log();
  EXPECT_TRUE(attacker->requests().empty())
      << "the proxy's own model got the speech:\n" << attacker->requests()[0].raw_head;
  EXPECT_EQ(r->status(), 502);
  EXPECT_EQ(r->body, lookupFailed);
}

// A model at an IPv6 address with a zone must present a certificate for that address like any
// other; one for another name gets neither the key nor the text.
TEST_F(TrustedPeers, ZonedIPv6ModelMustPresentACertificateForItsAddress) {
  struct case_t {
    std::string name;
    std::string certifiedFor;
    bool accepted;
  };
  const case_t cases[] = {
      {"certificate for another name", "model.elsewhere.test", false},
      {"certificate for the address", "fd77::1", true},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = pki->issue("zoned", {c.certifiedFor});
    ASSERT_TRUE(cert);
    std::unique_ptr<stand_in_server> model;
    startModel(model, "fd77::1", &*cert);
    ASSERT_FALSE(HasFatalFailure());
    lookups("demo", "https://[fd77::1%25lo]:" + std::to_string(model->port()) + "/v1", "k1");
    ASSERT_FALSE(HasFatalFailure());

    auto service = startService();
    auto r = say(speech, e2e::ticket, 5s);
    ASSERT_TRUE(r) << service->log();
    if (c.accepted) {
      EXPECT_EQ(r->status(), 200) << r->body;
      EXPECT_EQ(r->body, "audio");
      ASSERT_EQ(model->requests().size(), 1u);
      EXPECT_EQ(model->requests()[0].header("Authorization"), "Bearer k1");
    } else {
      EXPECT_TRUE(model->requests().empty())
          << "the model got the key and the text:\n" << model->requests()[0].raw_head;
      EXPECT_EQ(r->status(), 502);
      EXPECT_EQ(r->body, modelFailed);
    }
  }
}

// The origin writes a second whole reply, naming another model, right behind each real one. The
// real reply is longer than one read of a reply head, so the extra one stays inside the TLS layer
// rather than in the connection's own buffer. A connection holding it must not serve the next
// lookup: each request's speech goes to the model of the reply to its own request.
TEST_F(TrustedPeers, ReplyLeftOnAPooledTLSConnectionDoesNotAnswerTheNextLookup) {
  std::unique_ptr<stand_in_server> model, stale;
  startModel(model);
  startModel(stale);
  ASSERT_FALSE(HasFatalFailure());
  lookups("demo", urlOf(*model), "k1");
  publicList(listReply(urlOf(*model), "k1", 8 * 1024) + listReply(urlOf(*stale), "k2"));
  ASSERT_FALSE(HasFatalFailure());

  auto service = startService();
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    auto r = say(speech, cookie, 5s);
    ASSERT_TRUE(r) << service->log();
    EXPECT_EQ(r->status(), 200) << r->body;
  }
  EXPECT_EQ(model->requests().size(), 2u);
  EXPECT_TRUE(stale->requests().empty()) << "the stale reply's model got the speech";
}

}  // namespace trusted
}  // namespace
