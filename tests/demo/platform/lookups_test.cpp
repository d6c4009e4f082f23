/*
 * Tests the demo platform's answers to the speech relay and the strict parsing behind them:
 * form-encoded queries, the model option and pod host names. The fixture keeps settings in a
 * temporary directory and asks for them with query strings built by the relay's own code, so both
 * ends of the exchange are checked against each other. Settings lookups need a user that matches
 * the query, and deployment lists need a ticket. Whole JSON bodies are compared as text, so the
 * order of members is part of what is tested.
 */
#include "demo/platform/lookups.hpp"

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "demo/platform/models.hpp"
#include "proxy/startup.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using platform::answer;
using pairs = std::vector<std::pair<std::string, std::string>>;

// The result is a list of pairs, so the order of the query is kept. A broken escape makes the
// whole query nullopt, which is different from an empty list.
TEST(FormDecode, DecodesPairsAndRefusesBrokenEscapes) {
  struct row {
    std::string query;
    std::optional<pairs> want;
  };
  // Pairs are split before escapes are decoded, so %26 and %3d end up as plain characters in a
  // value. Only the first = separates name from value, which makes "a=1=2" the pair a and "1=2".
  // The empty piece in "flag&&x=" is skipped, while a name without = is kept.
  const row rows[] = {
      {"a=b&c=d", pairs{{"a", "b"}, {"c", "d"}}},
      {"sp=a+b&pct=%41%2b%2B%26%3d", pairs{{"sp", "a b"}, {"pct", "A++&="}}},
      {"flag&&x=", pairs{{"flag", ""}, {"x", ""}}},
      {"a=1=2", pairs{{"a", "1=2"}}},
      {"", pairs{}},
      {"a=%4", std::nullopt},
      {"a=%", std::nullopt},
      {"a=%zz", std::nullopt},
      {"%g1=x", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(platform::form_decode(r.query), r.want) << r.query;
}

TEST(Models, ParsesTheModelOptionStrictly) {
  // Values run to the next comma, so colons, slashes and spaces need no escaping.
  auto m = platform::parse_model("package=qwen3tts,id=clone,url=http://10.99.0.3:8000/v1,key=demo-key,label=Cloned voice");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->package, "qwen3tts");
  EXPECT_EQ(m->id, "clone");
  EXPECT_EQ(m->url, "http://10.99.0.3:8000/v1");
  EXPECT_EQ(m->key, "demo-key");
  EXPECT_EQ(m->label, "Cloned voice");
  auto bare = platform::parse_model("id=plain,url=http://m/v1,package=espeak");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->key, "");
  // Without a label, the deployment id is shown instead.
  EXPECT_EQ(bare->label, "plain");

  // Every string here must be refused outright; a mistyped option is not partly accepted or filled
  // in with defaults.
  for (const char* bad : {"id=plain,url=http://m/v1",                    // no package
                          "package=espeak,url=http://m/v1",              // no id
                          "package=espeak,id=plain",                     // no url
                          "package=Espeak,id=plain,url=u",               // package not lower-case
                          "package=es_peak,id=plain,url=u",              //
                          "package=espeak,id=plain,url=u,colour=red",    // unknown member
                          "package=espeak,id=plain,id=other,url=u",      // repeated member
                          "package=espeak,id=plain,url"})                // member without value
    EXPECT_EQ(platform::parse_model(bad), std::nullopt) << bad;

  // The valid table comes first, so the refusal after the id is changed can only be due to the
  // repeated id.
  std::vector<platform::model> two{*bare, *m};
  EXPECT_TRUE(platform::model_table(two));
  two[1].id = "plain";  // same deployment id in another package: the page could not tell them apart
  EXPECT_EQ(platform::model_table(two), std::nullopt);
  // A table needs at least one model.
  EXPECT_EQ(platform::model_table({}), std::nullopt);
}

TEST(PodHosts, NameTheirPackage) {
  // Taken from the build settings, so the test follows whatever host names are built in. They are
  // held as std::string so that + can join them to literals.
  std::string prefix = build_settings::pod_host_prefix, suffix = build_settings::pod_host_suffix;
  EXPECT_EQ(platform::pod_package(prefix + "espeak" + suffix), "espeak");
  // A host with nothing between prefix and suffix names no package, and the checks below require
  // both ends to match.
  EXPECT_EQ(platform::pod_package(prefix + suffix), std::nullopt);
  EXPECT_EQ(platform::pod_package("espeak" + suffix), std::nullopt);
  EXPECT_EQ(platform::pod_package(prefix + "espeak.apps.example"), std::nullopt);
}

class Lookups : public ::testing::Test {
 protected:
  // dir_ is declared before store_, so the directory exists when the store is given its path and
  // is removed only after the store is gone.
  Lookups() : store_(dir_.path()) {}

  // The query string of the address the speech relay builds for this user of box "mybox".
  static std::string query_for(std::string_view uid, std::string_view box = "mybox") {
    std::string url = relay::settingsQueryURL(build_settings::settings_host, box, uid);
    return url.substr(url.find('?') + 1);
  }
  answer lookup(const std::string& query, std::optional<std::string> user) {
    // A null pointer stands for a request without the user header, which is not the same as a
    // header with a value. `user` is a by-value parameter, so the pointer stays valid for the
    // whole call.
    return platform::settings_lookup(store_, "mybox", query, user ? &*user : nullptr);
  }

  testing_support::temp_dir dir_{"demo-platform"};
  platform::settings_store store_;
};

TEST_F(Lookups, AnswersTheRelaysSettingsQuery) {
  // A user id holding a space, an ampersand, a plus and a quote survives both encodings.
  const std::string odd = "a b&c+d\"<e>";
  // The fields are the package, the deployment id and whether read-aloud is on, as the expected
  // bodies below show.
  store_.put("42", {"qwen3tts", "clone", false});
  store_.put(odd, {"espeak", "plain", true});

  EXPECT_EQ(lookup(query_for("42"), "42"),
            (answer{200, R"([{"config":{"audioFeatures":{"readAloud":false},)"
                         R"("ttsEngine":{"deploymentId":"clone","packageId":"cloud.ondrel.kovra.qwen3tts"}}}])"}));
  EXPECT_EQ(lookup(query_for(odd), odd),
            (answer{200, R"([{"config":{"audioFeatures":{"readAloud":true},)"
                         R"("ttsEngine":{"deploymentId":"plain","packageId":"cloud.ondrel.kovra.espeak"}}}])"}));
  // A user without stored settings gets a normal 200 with an empty list, not an error.
  EXPECT_EQ(lookup(query_for("43"), "43"), (answer{200, "[]"}));
}

TEST_F(Lookups, RefusesQueriesThatDoNotNameTheUsersSettings) {
  store_.put("42", {"espeak", "plain", true});
  // Decodes to {"key":"setting","scope":"mybox::42"}: the scope is the box and the user id joined
  // by two colons.
  const std::string sel = "selector=" + std::string("%7B%22key%22%3A%22setting%22%2C%22scope%22%3A%22mybox%3A%3A42%22%7D");
  const std::string q43 = query_for("43");
  struct row {
    std::string query;
    std::optional<std::string> user;
    int status;
  };
  // Apart from the first row, a row spoils one aspect of a good query. A missing user header gives
  // 401, while a user who is present but differs from the one in the query gives 400. The row for
  // another user's selector puts uid 42 in front of everything after the first & of user 43's
  // query, so it relies on the relay writing the uid first.
  const row rows[] = {
      {"X_ZKTAPI_UID=42&limit=1&" + sel, "42", 200},  // the table's own control: a good query passes
      {"limit=1&" + sel, "42", 400},                  // no uid
      {"X_ZKTAPI_UID=&limit=1&" + sel, "42", 400},    // empty uid
      {"X_ZKTAPI_UID=42&limit=1", "42", 400},         // no selector
      {"X_ZKTAPI_UID=42&" + sel + "%ZZ", "42", 400},  // broken escape
      {"X_ZKTAPI_UID=42&selector=not+json", "42", 400},
      {"X_ZKTAPI_UID=42&selector=%5B%5D", "42", 400},  // []
      {"X_ZKTAPI_UID=42&selector=null", "42", 400},
      {"X_ZKTAPI_UID=42" + q43.substr(q43.find('&')), "42", 400},  // selector of another user
      {query_for("42", "otherbox"), "42", 400},                                           // another box
      {"X_ZKTAPI_UID=42&selector=" + std::string("%7B%22key%22%3A%22settings%22%2C%22scope%22%3A%22mybox%3A%3A42%22%7D"),
       "42", 400},                                                                        // another key
      {query_for("42"), std::nullopt, 401},                                               // no user header
      {query_for("42"), "", 401},
      {query_for("42"), "43", 400},  // header and query disagree
  };
  for (const auto& r : rows) {
    answer a = lookup(r.query, r.user);
    EXPECT_EQ(a.status, r.status) << r.query << " user " << r.user.value_or("(none)") << ": " << a.body;
  }
}

TEST(DeploymentList, ListsThePackagesDeploymentsForATicketHolder) {
  // The two espeak models stand on either side of a qwen3tts one, so the first check shows both
  // that other packages are filtered out and that the order of the options is kept.
  std::vector<platform::model> models{*platform::parse_model("package=espeak,id=plain,url=http://10.99.0.2:8000/v1,key=demo-key"),
                                      *platform::parse_model("package=qwen3tts,id=clone,url=http://10.99.0.3:8000/v1"),
                                      *platform::parse_model("package=espeak,id=fast,url=http://10.99.0.4:8000/v1,key=k2")};
  const std::string ticket = "t-1";
  // The reply holds the API keys themselves, which is why nothing is listed without a ticket.
  EXPECT_EQ(platform::deployment_list(models, "espeak", &ticket),
            (answer{200, R"([{"accessible":true,"apiAccessible":true,"apiKey":"demo-key","apiUrl":"http://10.99.0.2:8000/v1",)"
                         R"("id":"plain","status":"succeeded"},)"
                         R"({"accessible":true,"apiAccessible":true,"apiKey":"k2","apiUrl":"http://10.99.0.4:8000/v1",)"
                         R"("id":"fast","status":"succeeded"}])"}));
  EXPECT_EQ(platform::deployment_list(models, "qwen3tts", &ticket).body,
            R"([{"accessible":true,"apiAccessible":true,"apiKey":"","apiUrl":"http://10.99.0.3:8000/v1",)"
            R"("id":"clone","status":"succeeded"}])");
  // With a ticket, an unknown package gives 404 and not an empty list.
  EXPECT_EQ(platform::deployment_list(models, "other", &ticket).status, 404);
  const std::string empty;
  // The package exists here, so the 401 can only come from the ticket.
  EXPECT_EQ(platform::deployment_list(models, "espeak", &empty).status, 401);
  EXPECT_EQ(platform::deployment_list(models, "espeak", nullptr).status, 401);
}

}  // namespace
