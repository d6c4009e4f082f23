/*
 * Checks the small functions behind the relay's error replies, log timings and startup settings,
 * without a server or a socket. Most run through a table of inputs and expected results, with the
 * values on either side of each limit.
 */
#include "proxy/diagnostics.hpp"

#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "proxy/startup.hpp"

namespace {

TEST(Replies, ErrorBodyBytes) {
  EXPECT_EQ(relay::errorBody("网页朗读已关闭"), "{\"error\":\"网页朗读已关闭\"}\n");
  EXPECT_EQ(relay::errorBody("a<b>&\"c\\"), "{\"error\":\"a\\u003cb\\u003e\\u0026\\\"c\\\\\"}\n");
  // 12 characters of 3 bytes each, inside {"error":""} and a line feed.
  EXPECT_EQ(relay::errorBody("所选语音合成模型尚未就绪").size(), 49u);
}

// The remainder is dropped, not rounded: 1'999'999 ns is still 1 ms.
TEST(Diagnostics, ElapsedMillisecondsAreTruncated) {
  using std::chrono::nanoseconds;
  const std::pair<long long, long long> cases[] = {
      {0, 0}, {999'999, 0}, {1'000'000, 1}, {1'999'999, 1}, {2'000'000, 2}, {12'345'678'901, 12'345},
  };
  for (auto [ns, ms] : cases) EXPECT_EQ(relay::elapsedMS(nanoseconds(ns)), ms) << ns;
}

// Exactly one label of lower-case letters, digits or dashes may stand before the suffix, and the
// whole string has to match, so a trailing line feed is refused.
TEST(Startup, BoxDomainValidation) {
  const std::string suffix = "ondrel.home";
  const std::pair<std::string, bool> cases[] = {
      {"mybox.ondrel.home", true},
      {"home-1.ondrel.home", true},
      {"0.ondrel.home", true},
      {"", false},
      {"ondrel.home", false},
      {".ondrel.home", false},
      {"My-Box.ondrel.home", false},
      {"my_box.ondrel.home", false},
      {"a.b.ondrel.home", false},
      {"mybox.ondrel.home\n", false},
      {"mybox.ondrel.homex", false},
      {"myboxondrel.home", false},
      {"mybox.other.home", false},
  };
  for (const auto& [domain, ok] : cases) EXPECT_EQ(relay::validBoxDomain(domain, suffix), ok) << domain;
}

// The silence limits: unset or empty keeps the default; only 1 to 86400 plain decimal seconds.
TEST(Startup, SecondsSettings) {
  using std::chrono::seconds;
  // nullptr stands for an unset variable. nullopt means the value is refused; it does not fall
  // back to the default of 60.
  const std::pair<const char*, std::optional<seconds>> cases[] = {
      {nullptr, seconds(60)}, {"", seconds(60)},     {"1", seconds(1)},    {"86400", seconds(86400)},
      {"0", std::nullopt},    {"86401", std::nullopt}, {"012", std::nullopt}, {"-5", std::nullopt},
      {"5s", std::nullopt},   {" 5", std::nullopt},  {"999999", std::nullopt}};
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(relay::secondsSetting(text, seconds(60)), expected) << (text ? text : "(unset)");
}

TEST(Startup, BoxNameDropsTheSuffix) {
  EXPECT_EQ(relay::boxName("home-1.ondrel.home", "ondrel.home"), "home-1");
  // A domain without the suffix comes back whole.
  EXPECT_EQ(relay::boxName("elsewhere.net", "ondrel.home"), "elsewhere.net");
  // Ties the suffix written out in these tests to the one the program is built with.
  EXPECT_STREQ(build_settings::box_domain_suffix, "ondrel.home");
}

}  // namespace
