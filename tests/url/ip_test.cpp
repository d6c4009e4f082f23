#include "url/ip.hpp"

#include <gtest/gtest.h>

namespace {

using weburl::parse_ip;

TEST(IpLiteral, AcceptsOnlyStrictForms) {
  const std::pair<std::string, bool> cases[] = {
      {"10.0.0.5", true}, {"0.0.0.0", true}, {"255.255.255.255", true},
      {"10.0.0.05", false}, {"010.0.0.5", false}, {"00.1.2.3", false},
      {"256.0.0.1", false}, {"1.2.3", false}, {"1.2.3.4.5", false}, {"1..2.3", false},
      {"1.2.3.4 ", false}, {"", false}, {".1.2.3", false}, {"1.2.3.", false}, {"1.2.3.4%eth0", false},
      {"::", true}, {"::1", true}, {"fd12::5", true}, {"FD12::5", true},
      {"1:2:3:4:5:6:7:8", true}, {"1:2:3:4:5:6:7::", true},
      {"fd12::5%eth0", true}, {"fd12::5%", false}, {"%eth0", false},
      {"1::2::3", false}, {"1:2:3:4:5:6:7:8:9", false}, {"fd12:00005::1", false},
      {":1::", false}, {"1:2:3:4:5:6:7:8::", false}, {"1:2:3:4:5:6:7", false}, {"1:", false},
      {"::ffff:10.0.0.5", true}, {"1:2:3:4:5:6:1.2.3.4", true}, {"::1.2.3.4", true},
      {"::ffff:010.0.0.5", false}, {"1:2:3:4:5:1.2.3.4", false}, {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"1.2.3.4::", false}, {"::1.2.3.4:5", false},
      {"localhost", false}, {"model.local", false}, {"g::1", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_ip(text).has_value(), ok) << text;
}

TEST(IpLiteral, ExpandsToSixteenBytes) {
  struct expand_case {
    std::string text;
    std::array<std::uint8_t, 16> bytes;
    bool v4;
  };
  const expand_case cases[] = {
      {"10.0.0.5", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 5}, true},
      {"::ffff:a00:5", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 5}, false},
      {"fd12::5", {0xFD, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, false},
      {"1:2:3:4:5:6:7::", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}, false},
      {"::1.2.3.4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, false},
      {"1::ABcd:1.2.3.4", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 1, 2, 3, 4}, false},
  };
  for (const auto& c : cases) {
    auto ip = parse_ip(c.text);
    ASSERT_TRUE(ip) << c.text;
    EXPECT_EQ(ip->bytes, c.bytes) << c.text;
    EXPECT_EQ(ip->v4, c.v4) << c.text;
  }
  EXPECT_EQ(parse_ip("fd12::5%eth0")->zone, "eth0");
}

TEST(IpLiteral, PrivateRanges) {
  const std::pair<std::string, bool> cases[] = {
      {"10.0.0.5", true}, {"172.16.0.0", true}, {"172.31.255.255", true}, {"192.168.1.20", true},
      {"172.15.255.255", false}, {"172.32.0.1", false}, {"192.169.0.1", false}, {"11.0.0.1", false},
      {"127.0.0.1", false}, {"169.254.1.1", false}, {"100.64.0.1", false}, {"8.8.8.8", false},
      {"0.0.0.0", false}, {"224.0.0.1", false}, {"255.255.255.255", false},
      {"fc00::1", true}, {"fd12::5", true}, {"fdff:ffff::1", true}, {"fd12::5%eth0", true},
      {"fe80::1", false}, {"fe80::1%eth0", false}, {"fe00::1", false}, {"::1", false}, {"::", false},
      {"ff02::1", false}, {"2001:db8::1", false},
      {"::ffff:10.0.0.5", true}, {"::ffff:a00:5", true}, {"::ffff:192.168.0.1", true},
      {"::ffff:127.0.0.1", false}, {"::a00:5", false}, {"::10.0.0.5", false},
  };
  for (const auto& [text, want] : cases) {
    auto ip = parse_ip(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(weburl::is_private(*ip), want) << text;
  }
}

TEST(IpLiteral, Loopback) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true}, {"127.255.0.9", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:2", true}, {"::1%lo", true},
      {"128.0.0.1", false}, {"::", false}, {"::127.0.0.1", false}, {"::2", false}, {"10.0.0.5", false},
  };
  for (const auto& [text, want] : cases) {
    auto ip = parse_ip(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(weburl::is_loopback(*ip), want) << text;
  }
}

TEST(IpLiteral, SameAddressAcrossSpellings) {
  EXPECT_TRUE(weburl::same_address(*parse_ip("10.0.0.5"), *parse_ip("::ffff:10.0.0.5")));
  EXPECT_TRUE(weburl::same_address(*parse_ip("fd12::5%eth0"), *parse_ip("FD12:0::5")));
  EXPECT_FALSE(weburl::same_address(*parse_ip("10.0.0.5"), *parse_ip("::10.0.0.5")));
}

TEST(IpPrefix, ParsesAndContains) {
  struct cidr_case {
    std::string prefix, ip;
    bool inside;
  };
  const cidr_case cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.9.9.9", true},
      {"10.1.2.3/8", "10.200.0.1", true},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"192.168.1.0/31", "192.168.1.1", true},
      {"192.168.1.0/31", "192.168.1.2", false},
      {"10.0.0.5/32", "10.0.0.5", true},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"fd00::/8", "fd12::5", true},
      {"fd00::/8", "fc00::1", false},
      {"fc00::/7", "fd12::5%eth0", true},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1/128", "::1", true},
  };
  for (const auto& c : cases) {
    auto prefix = weburl::parse_cidr(c.prefix);
    auto ip = parse_ip(c.ip);
    ASSERT_TRUE(prefix && ip) << c.prefix << " " << c.ip;
    EXPECT_EQ(weburl::contains(*prefix, *ip), c.inside) << c.prefix << " " << c.ip;
  }
  for (std::string bad : {"10.0.0.0", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/x",
                          "fd00::%eth0/8", "example.com/8", "10.0.0.0/8/8", "10.0.0.0/0008"}) {
    EXPECT_FALSE(weburl::parse_cidr(bad)) << bad;
  }
}

}  // namespace
