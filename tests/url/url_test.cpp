#include "url/url.hpp"

#include <gtest/gtest.h>

namespace {

using weburl::parse;

struct parts_case {
  std::string in;
  std::string scheme, host, hostname, port, path;
};

TEST(UrlParse, SplitsSchemeHostPortAndPath) {
  const parts_case cases[] = {
      {"http://10.0.0.5:8000", "http", "10.0.0.5:8000", "10.0.0.5", "8000", ""},
      {"HTTPS://192.168.1.20", "https", "192.168.1.20", "192.168.1.20", "", ""},
      {"http://10.0.0.5:", "http", "10.0.0.5:", "10.0.0.5", "", ""},
      {"http://10.0.0.5:99999", "http", "10.0.0.5:99999", "10.0.0.5", "99999", ""},
      {"http://10.0.0.5:0/", "http", "10.0.0.5:0", "10.0.0.5", "0", "/"},
      {"http://[fd12::5]:8000/x", "http", "[fd12::5]:8000", "fd12::5", "8000", "/x"},
      {"http://[FD12::5]", "http", "[FD12::5]", "FD12::5", "", ""},
      {"http://[fd12::5]:", "http", "[fd12::5]:", "fd12::5", "", ""},
      {"http://[fe80::1%25eth0]:80", "http", "[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"http://[::ffff:10.0.0.5]:8000", "http", "[::ffff:10.0.0.5]:8000", "::ffff:10.0.0.5", "8000", ""},
      {"http://10.0.0.5%25", "http", "10.0.0.5%", "10.0.0.5%", "", ""},
      {"http://%C3%A9.jp/", "http", "\xC3\xA9.jp", "\xC3\xA9.jp", "", "/"},
      {"http://例え.jp", "http", "例え.jp", "例え.jp", "", ""},
      {"http://a]b", "http", "a]b", "a]b", "", ""},
      {"http://a<b>\"c", "http", "a<b>\"c", "a<b>\"c", "", ""},
      {"http://10.0.0.5/a b", "http", "10.0.0.5", "10.0.0.5", "", "/a b"},
      {"http://10.0.0.5/a%2Fb/%41", "http", "10.0.0.5", "10.0.0.5", "", "/a/b/A"},
      {"http:///x", "http", "", "", "", "/x"},
      // Other schemes take the last colon as the port separator.
      {"foo://a:b:80/p", "foo", "a:b:80", "a:b", "80", "/p"},
      {"//10.0.0.5/x", "", "10.0.0.5", "10.0.0.5", "", "/x"},
      {"/a/b", "", "", "", "", "/a/b"},
      {"", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->hostname, c.hostname) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->has_authority, c.in.find("//") != std::string::npos) << c.in;
  }
}

TEST(UrlParse, RefusesMalformedText) {
  const std::string cases[] = {
      "http://10.0.0.5:abc",
      "http://10.0.0.5 :8000",
      "http://10.0.0.5\\a/",
      "http://10.0.0.5^/",
      "http://a{b}/",
      "http://%31%30.0.0.5",
      "http://10.0.0.5%2",
      "http://us er@10.0.0.5",
      "http://u\"@10.0.0.5",
      "http://%zz@10.0.0.5",
      "http://[fd12::5",
      "http://[fd12::5]x",
      "http://[fd12::5%25]",
      "http://[fd12::5%eth0]",
      "http://[fd12::5%25a%C3%A9]",
      "http://[v1.x]",
      "http://[10.0.0.5]:8000",
      "http://a[b]",
      "http://fd12::5:8000",
      "http://10.0.0.5:80:90",
      "http://[::1]:80:90",
      "10.0.0.5:8000",
      " http://10.0.0.5",
      ":foo",
      "http://10.0.0.5/a\x01",
      "http://10.0.0.5/\t",
      "http://10.0.0.5/\x7f",
      std::string("http://10.0.0.5/\0", 17),
      "http://10.0.0.5/%zz",
      "http://10.0.0.5/%4",
      "http://10.0.0.5/#%zz",
      "http://h:x/",
      "%zz",
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c)) << c;
}

TEST(UrlParse, AcceptsWhatOnlyLooksOdd) {
  const std::string cases[] = {
      "http://10.0.0.5/#\x01",  // the fragment is cut before control bytes are looked for
      "http://[fd12::5%25eth0]:8000",
      "http://[fd12::5%25a%20b]",  // a zone may escape a space
      "http://[fd12::5%25%25]",
      "/a b", "ftp://x", "?q", "//other/", "foo:bar:baz",
  };
  for (const auto& c : cases) EXPECT_TRUE(parse(c)) << c;
}

TEST(UrlParse, OpaqueFormHasNoHost) {
  const std::pair<std::string, std::string> cases[] = {
      {"http:10.0.0.5", "10.0.0.5"},
      {"localhost:8000", "8000"},
      {"mailto:a@b", "a@b"},
  };
  for (const auto& [in, opaque] : cases) {
    auto u = parse(in);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(u->opaque, opaque) << in;
    EXPECT_FALSE(u->has_authority) << in;
    EXPECT_EQ(u->hostname, "") << in;
  }
}

struct userinfo_case {
  std::string in;
  bool present;
  std::string userinfo, username, password, hostname;
  bool has_password;
};

TEST(UrlParse, UserInfoRunsToTheLastAt) {
  const userinfo_case cases[] = {
      {"http://10.0.0.5", false, "", "", "", "10.0.0.5", false},
      {"http://user@10.0.0.5", true, "user", "user", "", "10.0.0.5", false},
      {"http://@10.0.0.5", true, "", "", "", "10.0.0.5", false},
      {"http://u:p@10.0.0.5", true, "u:p", "u", "p", "10.0.0.5", true},
      {"http://a@b@10.0.0.5", true, "a@b", "a@b", "", "10.0.0.5", false},
      {"http://u%3A1:p%40w:x@h", true, "u%3A1:p%40w:x", "u:1", "p@w:x", "h", true},
      {"http://u:@h", true, "u:", "u", "", "h", true},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->has_userinfo, c.present) << c.in;
    EXPECT_EQ(u->userinfo, c.userinfo) << c.in;
    EXPECT_EQ(u->username, c.username) << c.in;
    EXPECT_EQ(u->password, c.password) << c.in;
    EXPECT_EQ(u->has_password, c.has_password) << c.in;
    EXPECT_EQ(u->hostname, c.hostname) << c.in;
  }
}

struct query_case {
  std::string in;
  std::string path;
  bool has_query;
  std::string query;
  bool has_fragment;
  std::string fragment;
};

TEST(UrlParse, CutsFragmentThenQuery) {
  const query_case cases[] = {
      {"http://h/api?x=1#top", "/api", true, "x=1", true, "top"},
      {"http://h/v1/audio/speech?", "/v1/audio/speech", true, "", false, ""},
      {"http://h/a?b?", "/a", true, "b?", false, ""},
      {"http://h/a?b#c?d", "/a", true, "b", true, "c?d"},
      {"http://h/a#b%20c", "/a", false, "", true, "b c"},
      {"http://h/a%3Fb", "/a?b", false, "", false, ""},
      {"http://h?q", "", true, "q", false, ""},
  };
  for (const auto& c : cases) {
    auto u = parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->has_query, c.has_query) << c.in;
    EXPECT_EQ(u->query, c.query) << c.in;
    EXPECT_EQ(u->has_fragment, c.has_fragment) << c.in;
    EXPECT_EQ(u->fragment, c.fragment) << c.in;
  }
}

TEST(EscapePath, KeepsOnlyThePathSafeSet) {
  const std::pair<std::string, std::string> cases[] = {
      {"/v1/audio/speech", "/v1/audio/speech"},
      {"/a b", "/a%20b"},
      {"/a?b", "/a%3Fb"},
      {"/a#b", "/a%23b"},
      {"/a%b", "/a%25b"},
      {"/é", "/%C3%A9"},
      {"/a!b", "/a%21b"},
      {"/a*b", "/a%2Ab"},
      {"/a(b)", "/a%28b%29"},
      {"/a'b", "/a%27b"},
      {"/[x]", "/%5Bx%5D"},
      {"/a:b@c;d=e&f+g$h,i~", "/a:b@c;d=e&f+g$h,i~"},
      {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {std::string("/\0\x1f\x7f\xff", 5), "/%00%1F%7F%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(weburl::escape_path(in), out) << in;
}

struct written_case {
  std::string decoded, original, written;
};

TEST(WrittenPath, ReusesTheOriginalOnlyWhenItStillFits) {
  const written_case cases[] = {
      {"/a/b", "/a%2Fb", "/a%2Fb"},
      {"/a/b", "/a%2fb", "/a%2fb"},
      {"/x!y", "/x!y", "/x!y"},
      {"/[x]*('y')", "/[x]*('y')", "/[x]*('y')"},
      {"/A", "/%41", "/%41"},
      {"/a/b/c", "/a%2Fb", "/a/b/c"},     // rewritten: escaped afresh
      {"/a b", "/a b", "/a%20b"},         // the original holds a byte that needs escaping
      {"/é", "/\xC3\xA9", "/%C3%A9"},
      {"/a{b", "/a{b", "/a%7Bb"},
      {"", "", "/"},
      {"/v1/audio/speech", "", "/v1/audio/speech"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(weburl::written_path(c.decoded, c.original), c.written) << c.original;
  }
  auto u = parse("http://h/a%2Fb?x");
  ASSERT_TRUE(u);
  EXPECT_EQ(weburl::written_path(*u), "/a%2Fb");
}

TEST(EscapeHost, WritesHostsThatParseBackUnchanged) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.5:8000", "10.0.0.5:8000"},
      {"[fe80::1%eth0]:80", "[fe80::1%25eth0]:80"},
      {"[fe80::1%a b]", "[fe80::1%25a%20b]"},
      {"10.0.0.5%", "10.0.0.5%25"},
      // A bracket inside the zone would end the literal early when read back.
      {"[fe80::1%a[b]:80", "[fe80::1%25a%5Bb]:80"},
      {"[fe80::1%a]]:80", "[fe80::1%25a%5D]:80"},
  };
  for (const auto& [host, written] : cases) {
    EXPECT_EQ(weburl::escape_host(host), written);
    auto u = parse("http://" + written + "/");
    ASSERT_TRUE(u) << written;
    EXPECT_EQ(u->host, host);
  }
}

TEST(FormEncode, KeepsUnreservedAndWritesSpaceAsPlus) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc-_.~XYZ09", "abc-_.~XYZ09"},
      {"a b", "a+b"},
      {"+&=/:%", "%2B%26%3D%2F%3A%25"},
      {"*!'(\"", "%2A%21%27%28%22"},
      {"é", "%C3%A9"},
      {std::string("\0\xff", 2), "%00%FF"},
      {R"({"key":"setting","scope":"mybox::42"})",
       "%7B%22key%22%3A%22setting%22%2C%22scope%22%3A%22mybox%3A%3A42%22%7D"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(weburl::form_encode(in), out) << in;
    EXPECT_EQ(weburl::percent_decode(out, true), in) << out;
  }
}

TEST(PercentDecode, StrictEscapesAndPlusOnlyInForms) {
  struct decode_case {
    std::string in;
    bool plus_is_space;
    std::optional<std::string> out;
  };
  const decode_case cases[] = {
      {"a+b%20c", false, "a+b c"}, {"a+b%20c", true, "a b c"}, {"%41%6a", false, "Aj"},
      {"%", false, std::nullopt},  {"%4", false, std::nullopt}, {"%4g", true, std::nullopt},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(weburl::percent_decode(c.in, c.plus_is_space), c.out) << c.in;
}

}  // namespace

namespace {

struct resolve_case {
  std::string base, ref, out;
};

TEST(UrlResolve, ReferencesAgainstTheCurrentAddress) {
  const std::string base = "http://10.0.0.5:8000/v1/audio/voices?x=1";
  const resolve_case cases[] = {
      {base, "/v2/voices", "http://10.0.0.5:8000/v2/voices"},
      {base, "list", "http://10.0.0.5:8000/v1/audio/list"},
      {base, "../list", "http://10.0.0.5:8000/v1/list"},
      {base, "./a/../b/", "http://10.0.0.5:8000/v1/audio/b/"},
      {base, "../../../../x", "http://10.0.0.5:8000/x"},
      {base, "/a/./b/../c/.", "http://10.0.0.5:8000/a/c/"},
      {base, "?q=2", "http://10.0.0.5:8000/v1/audio/voices?q=2"},
      {base, "", "http://10.0.0.5:8000/v1/audio/voices?x=1"},
      {base, "#frag", "http://10.0.0.5:8000/v1/audio/voices?x=1"},
      {base, "//10.0.0.6:9000/p/../q", "http://10.0.0.6:9000/q"},
      {base, "https://[fd12::5]:8443/v", "https://[fd12::5]:8443/v"},
      {base, "http://u:p@10.0.0.7/", "http://u:p@10.0.0.7/"},
      {base, "/a b", "http://10.0.0.5:8000/a%20b"},
      {base, "/a%2Fb", "http://10.0.0.5:8000/a%2Fb"},
      {"http://10.0.0.5", "x", "http://10.0.0.5/x"},
      {base, "ftp:rest", "ftp:rest"},
  };
  for (const auto& c : cases) {
    auto b = parse(c.base), r = parse(c.ref);
    ASSERT_TRUE(b && r) << c.ref;
    EXPECT_EQ(weburl::resolve(*b, *r), c.out) << c.ref;
  }
}

}  // namespace
