// The platform stand-in served on 127.0.0.1, asked the way the speech relay asks: through the real
// outbound client configured with it as the HTTP proxy, its replies read with the relay's own
// readers; and the settings page's API over raw connections.
#include "demo/platform/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>

#include "build_settings.hpp"
#include "client/client.hpp"
#include "client/proxy_env.hpp"
#include "proxy/lookup_records.hpp"
#include "proxy/startup.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/raw_client.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing_support::raw_connection;

// Both the service in SetUp and the lookup test derive the box name from this domain and
// box_domain_suffix, so the two sides agree. The hand-written selector42 further down spells the
// result out as mybox, so changing the domain means changing that string too.
constexpr const char* box_domain = "mybox.ondrel.home";

// A status of 0 means no response came back at all, so a failed lookup can't match an expected
// HTTP status.
struct fetched {
  int status = 0;
  std::string body;
};

// The request is taken by value so that it lives in the coroutine frame across suspensions. The
// client is only referenced and must outlive the coroutine.
net::awaitable<fetched> fetch(outbound::client& c, outbound::request req) {
  fetched f;
  auto r = co_await c.send(req);
  if (!r) co_return f;
  f.status = r.response->status();
  std::array<char, 512> buf;
  // Reads 512 bytes at a time until the end or an error. Both end the loop alike, so a body cut
  // short shows up only when the caller parses or compares it.
  for (;;) {
    auto [ec, n] = co_await r.response->read_some(buf.data(), buf.size());
    if (ec || n == 0) break;
    f.body.append(buf.data(), n);
  }
  co_return f;
}

// Feeds a whole body to one of the relay's lookup readers.
template <class Reader>
bool read_into(Reader& reader, const std::string& body) {
  // The body goes in as one chunk. Only finish() tells whether it formed a complete document, so
  // callers assert on this result before they look at the reader's value().
  reader.feed(body);
  return reader.finish() == jsonio::read_status::done;
}

// Member order matters here, because members are destroyed in reverse: the client goes before the
// proxy settings it points to and the io_context it runs on, and the server goes before the
// service and store behind it.
class PlatformService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first model is the default for users without stored settings. The second has no label on
    // purpose: page() expects its id, "clone", to be shown instead.
    models_ = {*platform::parse_model("package=espeak,id=plain,url=http://10.99.0.2:8000/v1,key=demo-key,label=Plain voice"),
               *platform::parse_model("package=qwen3tts,id=clone,url=http://10.99.0.3:8000/v1,key=demo-key")};
    store_.emplace(dir_.path());
    service_.emplace(*store_, models_, relay::boxName(box_domain, build_settings::box_domain_suffix));
    ASSERT_TRUE(server_.start(*service_)) << server_.error();

    // The server must be running by now, because its port becomes part of the proxy address. The
    // variables come from this map rather than the process environment, so proxy settings on the
    // test machine have no effect.
    std::map<std::string, std::string> env{{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(server_.port())}};
    proxies_ = outbound::proxy_config::from([&](std::string_view n) {
      auto it = env.find(std::string(n));
      return it == env.end() ? std::string() : it->second;
    });
    // The client gets a pointer to the proxy settings, so proxies_ must not be reset or replaced
    // while the client exists.
    client_.emplace(cio_.get_executor(), outbound::lookup_profile(), &*proxies_);
  }
  void TearDown() override { server_.stop(); }

  // One lookup as the relay sends it: GET with a single header, through the proxy.
  fetched lookup(const std::string& url, const std::string& header, const std::string& value) {
    // The header is sent even when its value is empty, which is how the lookup test asks for the
    // deployment list without a ticket.
    outbound::request q;
    q.url = url;
    q.headers.push_back(http1::field{header, value});
    std::optional<fetched> out;
    // Both the result and the stop come from the completion handler. If the coroutine throws or
    // ten seconds pass first, out stays empty and the caller gets status 0 with an empty body.
    net::co_spawn(cio_, fetch(*client_, q), [&](std::exception_ptr e, fetched f) {
      if (!e) out = std::move(f);
      cio_.stop();  // the pooled connection would keep the context busy
    });
    // The previous lookup left the context stopped, and a stopped context would return from
    // run_for at once without doing any work.
    cio_.restart();
    cio_.run_for(10s);
    return out.value_or(fetched{});
  }

  // Opens a new connection for each request and sends the text exactly as given, so a test can
  // choose between absolute-form and origin-form targets. An empty result means that connecting,
  // sending or reading the reply failed.
  std::optional<testing_support::raw_reply> raw(const std::string& request) {
    raw_connection c("127.0.0.1", server_.port(), 5000ms);
    if (!c.connected() || !c.send(request)) return std::nullopt;
    return c.read_reply();
  }
  // The query is pasted into the request line as it stands, so callers must percent-encode it
  // themselves. An empty body is still sent with a Content-Length of 0.
  std::optional<testing_support::raw_reply> put(const std::string& user_query, const std::string& body) {
    return raw("PUT /demo/settings?" + user_query + " HTTP/1.1\r\nHost: platform\r\nContent-Type: application/json\r\n"
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::optional<testing_support::raw_reply> get(const std::string& user_query) {
    return raw("GET /demo/settings?" + user_query + " HTTP/1.1\r\nHost: platform\r\n\r\n");
  }

  // Builds the exact text expected from the settings page, including key order and the order of
  // models_. The user is inserted without JSON escaping, so it must not contain double quotes or
  // backslashes.
  static std::string page(const std::string& user, const std::string& package, const std::string& deployment,
                          bool read_aloud) {
    return R"({"user":")" + user + R"(","package":")" + package + R"(","deployment":")" + deployment +
           R"(","readAloud":)" + (read_aloud ? "true" : "false") +
           R"(,"models":[{"package":"espeak","id":"plain","label":"Plain voice"},)"
           R"({"package":"qwen3tts","id":"clone","label":"clone"}]})";
  }

  testing_support::temp_dir dir_{"demo-platform"};
  std::vector<platform::model> models_;
  std::optional<platform::settings_store> store_;
  std::optional<platform::service> service_;
  testing_support::loopback_server server_;

  net::io_context cio_{1};
  std::optional<outbound::proxy_config> proxies_;
  std::optional<outbound::client> client_;
};

// Settings are written through the page's API and read back through the proxy, which shows that
// both sides use the same store. The order of steps matters: user 42 must be looked up once before
// the PUT stores anything.
TEST_F(PlatformService, AnswersTheRelaysLookupsInShapesItsReadersAccept) {
  std::string box = relay::boxName(box_domain, build_settings::box_domain_suffix);

  // A user the settings page never saw has no settings yet.
  auto none = lookup(relay::settingsQueryURL(build_settings::settings_host, box, "42"), "X-Vq-User-Id", "42");
  ASSERT_EQ(none.status, 200) << none.body;
  relay::settingsReader empty(4 << 20);
  ASSERT_TRUE(read_into(empty, none.body)) << none.body;
  // An unknown user is answered with status 200 and an empty list, not with an error.
  EXPECT_TRUE(empty.value().empty());

  auto saved = put("user=42", R"({"deployment":"clone","readAloud":false})");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status(), 200) << saved->body;

  auto settings = lookup(relay::settingsQueryURL(build_settings::settings_host, box, "42"), "X-Vq-User-Id", "42");
  ASSERT_EQ(settings.status, 200) << settings.body;
  relay::settingsReader records(4 << 20);
  ASSERT_TRUE(read_into(records, settings.body)) << settings.body;
  relay::settingsRecord want;
  // The PUT named only the deployment. The service found the package through its model list and
  // reports it with the prefix "cloud.ondrel.kovra.".
  want.Config.TTSEngine = {"cloud.ondrel.kovra.qwen3tts", "clone"};
  want.Config.Features.ReadAloud = false;
  EXPECT_EQ(records.value(), std::vector<relay::settingsRecord>{want});

  auto list = lookup(relay::internalDeploymentsURL(build_settings::pod_host_prefix, build_settings::pod_host_suffix, "qwen3tts"),
                     "X-Vq-User-Ticket", "ticket-1");
  ASSERT_EQ(list.status, 200) << list.body;
  relay::deploymentReader deployments(4 << 20);
  ASSERT_TRUE(read_into(deployments, list.body)) << list.body;
  // Only the model of the package named in the host is listed, with the address and key given in
  // SetUp; the espeak model must not appear.
  EXPECT_EQ(deployments.value(), (std::vector<relay::deployment>{
                                     {"clone", "succeeded", "http://10.99.0.3:8000/v1", "demo-key", true, true}}));

  // Without the ticket the pod refuses.
  EXPECT_EQ(lookup(relay::internalDeploymentsURL(build_settings::pod_host_prefix, build_settings::pod_host_suffix, "qwen3tts"),
                   "X-Vq-User-Ticket", "")
                .status,
            401);
}

TEST_F(PlatformService, AnswersProxiedRequestsItselfAndRefusesTheRest) {
  const std::string settings_host = build_settings::settings_host;
  const std::string pod_host = std::string(build_settings::pod_host_prefix) + "espeak" + build_settings::pod_host_suffix;
  // Percent-decoded, this reads {"key":"setting","scope":"mybox::42"}: the box name and the user
  // id joined by two colons.
  const std::string selector42 = "%7B%22key%22%3A%22setting%22%2C%22scope%22%3A%22mybox%3A%3A42%22%7D";
  // Without this PUT the first row would get an empty list. The empty object changes nothing, so
  // what is stored is the first model with read-aloud on.
  ASSERT_TRUE(put("user=42", "{}"));  // stored with the defaults

  struct row {
    std::string request;
    int status;
    std::string body;  // checked when not empty
  };
  // The refusals differ by how far a request gets. A foreign host or port gives 502, a pod host
  // without a model or an unknown path 404, a wrong method 405, a missing ticket 401, and a
  // selector without the expected content 400. Bodies given here are compared as exact text, so
  // key order counts.
  const row rows[] = {
      {"GET http://" + settings_host + "/_zkt/ext/db/lumasong-config?X_ZKTAPI_UID=42&limit=1&selector=" + selector42 +
           " HTTP/1.1\r\nHost: " + settings_host + "\r\nX-Vq-User-Id: 42\r\n\r\n",
       200,
       R"([{"config":{"audioFeatures":{"readAloud":true},"ttsEngine":{"deploymentId":"plain","packageId":"cloud.ondrel.kovra.espeak"}}}])"},
      {"GET http://" + pod_host + "/api/v1/deployments HTTP/1.1\r\nHost: " + pod_host + "\r\nX-Vq-User-Ticket: t\r\n\r\n", 200,
       R"([{"accessible":true,"apiAccessible":true,"apiKey":"demo-key","apiUrl":"http://10.99.0.2:8000/v1","id":"plain","status":"succeeded"}])"},
      // Host names compare without regard to case, and port 80 is the default one.
      {"GET http://KOVRA-espeak.APPS.ondrel.internal:80/api/v1/deployments HTTP/1.1\r\nHost: x\r\nX-Vq-User-Ticket: t\r\n\r\n", 200, ""},
      {"GET http://" + pod_host + "/api/v1/deployments HTTP/1.1\r\nHost: " + pod_host + "\r\n\r\n", 401, ""},
      {"GET http://" + pod_host + "/api/v1/other HTTP/1.1\r\nHost: " + pod_host + "\r\nX-Vq-User-Ticket: t\r\n\r\n", 404, ""},
      {"GET http://kovra-nothing" + std::string(build_settings::pod_host_suffix) +
           "/api/v1/deployments HTTP/1.1\r\nHost: h\r\nX-Vq-User-Ticket: t\r\n\r\n",
       404, ""},
      {"GET http://" + pod_host + ":8080/api/v1/deployments HTTP/1.1\r\nHost: h\r\nX-Vq-User-Ticket: t\r\n\r\n", 502, ""},
      {"GET http://example.org/ HTTP/1.1\r\nHost: example.org\r\n\r\n", 502, ""},  // never forwarded
      {"POST http://" + settings_host + "/_zkt/ext/db/lumasong-config HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}", 405, ""},
      {"GET http://" + settings_host + "/_zkt/ext/db/other?X_ZKTAPI_UID=42 HTTP/1.1\r\nHost: h\r\nX-Vq-User-Id: 42\r\n\r\n", 404, ""},
      {"GET http://" + settings_host + "/_zkt/ext/db/lumasong-config?X_ZKTAPI_UID=42&selector=%7B%7D HTTP/1.1\r\nHost: h\r\n"
           "X-Vq-User-Id: 42\r\n\r\n",
       400, ""},
      // Origin-form requests are the settings page's, not lookups.
      {"GET /_zkt/ext/db/lumasong-config?X_ZKTAPI_UID=42&selector=" + selector42 + " HTTP/1.1\r\nHost: " + settings_host +
           "\r\nX-Vq-User-Id: 42\r\n\r\n",
       404, ""},
  };
  for (const auto& r : rows) {
    // Only the request line goes into the trace, which is enough to tell which row failed.
    SCOPED_TRACE(r.request.substr(0, r.request.find("\r\n")));
    auto reply = raw(r.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), r.status) << reply->body;
    // Checked for refusals too, so error replies must also be labelled as JSON.
    EXPECT_EQ(reply->header("Content-Type"), "application/json");
    if (!r.body.empty()) {
      EXPECT_EQ(reply->body, r.body);
    }
  }
}

TEST_F(PlatformService, SettingsPageReadsAndChangesOneUsersSettings) {
  auto first = get("user=7");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status(), 200);
  EXPECT_EQ(first->body, page("7", "espeak", "plain", true));  // a new user: the first model, read-aloud on

  // A change may name just some of the settings. Choosing the deployment also switches the package
  // and leaves read-aloud on; the next PUT turns read-aloud off and keeps the deployment.
  auto changed = put("user=7", R"({"deployment":"clone"})");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status(), 200);
  EXPECT_EQ(changed->body, page("7", "qwen3tts", "clone", true));
  changed = put("user=7", R"({"readAloud":false})");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->body, page("7", "qwen3tts", "clone", false));

  // Refused changes store nothing.
  const std::string refused[] = {R"({"deployment":"nope"})", R"({"deployment":"clone","readAloud":"true"})",
                                 R"({"deployment":7})",     R"({"deployment":"Plain"})",
                                 R"([{"deployment":"plain"}])", "not json", "", R"({"readAloud":null})"};
  for (const auto& body : refused) {
    auto r = put("user=7", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 400) << body;
  }
  // The body is valid here, so the 400 can only come from the query, which has no user parameter.
  auto missing_user = put("name=7", R"({"readAloud":true})");
  ASSERT_TRUE(missing_user);
  EXPECT_EQ(missing_user->status(), 400);

  auto after = get("user=7");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, page("7", "qwen3tts", "clone", false));
  // Users are kept apart, and a user id is taken literally after form decoding.
  auto other = get("user=7%27%3B+DROP+TABLE+user_settings%3B--");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, page("7'; DROP TABLE user_settings;--", "espeak", "plain", true));
  auto again = get("user=7");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, page("7", "qwen3tts", "clone", false));

  auto wrong_method = raw("DELETE /demo/settings?user=7 HTTP/1.1\r\nHost: platform\r\n\r\n");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status(), 405);
  // The body is well-formed JSON of 102,427 bytes, 102,400 of them padding, so it is refused for
  // its size and not for its syntax.
  auto large = put("user=7", R"({"readAloud":true,"pad":")" + std::string(100 * 1024, 'x') + "\"}");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status(), 413);
}

}  // namespace
