/*
 * Pins, character for character, the URLs used to look up a user's settings and the deployment
 * lists. The tests call the URL builders directly and compare strings, so no server takes part.
 */
#include "proxy/startup.hpp"

#include <gtest/gtest.h>

namespace {

// Decoded, this opens the JSON object {"key":"setting","scope":" and each row adds box::uid and
// the closing quote and brace.
const std::string selectorStart = "selector=%7B%22key%22%3A%22setting%22%2C%22scope%22%3A%22";

TEST(LookupAddresses, SettingsQuery) {
  struct case_t {
    std::string box, uid, query;
  };
  const case_t cases[] = {
      {"mybox", "42", "X_ZKTAPI_UID=42&limit=1&" + selectorStart + "mybox%3A%3A42%22%7D"},
      {"home-1", "7", "X_ZKTAPI_UID=7&limit=1&" + selectorStart + "home-1%3A%3A7%22%7D"},
      {"mybox", "a b&c+d", "X_ZKTAPI_UID=a+b%26c%2Bd&limit=1&" + selectorStart + "mybox%3A%3Aa+b%5Cu0026c%2Bd%22%7D"},
      {"mybox", "<x>", "X_ZKTAPI_UID=%3Cx%3E&limit=1&" + selectorStart + "mybox%3A%3A%5Cu003cx%5Cu003e%22%7D"},
      {"mybox", "用户",
       "X_ZKTAPI_UID=%E7%94%A8%E6%88%B7&limit=1&" + selectorStart + "mybox%3A%3A%E7%94%A8%E6%88%B7%22%7D"},
      {"mybox", "\xFF", "X_ZKTAPI_UID=%FF&limit=1&" + selectorStart + "mybox%3A%3A%5Cufffd%22%7D"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relay::settingsQueryURL("settings.example", c.box, c.uid),
              "http://settings.example/_zkt/ext/db/lumasong-config?" + c.query)
        << c.uid;
}

TEST(LookupAddresses, DeploymentLists) {
  EXPECT_EQ(relay::internalDeploymentsURL("kovra-", ".apps.ondrel.internal", "qwen3tts"),
            "http://kovra-qwen3tts.apps.ondrel.internal/api/v1/deployments");
  EXPECT_EQ(relay::publicDeploymentsURL("mybox.ondrel.home", "qwen3tts"),
            "https://qwen3tts.mybox.ondrel.home/api/v1/deployments");
}

}  // namespace
