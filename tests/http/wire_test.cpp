/*
 * Checks the text-level helpers under the HTTP/1 code: canonical field names, reason phrases,
 * dates, the parsing of field lines, and the comparing, trimming and splitting of values. Each
 * test calls the functions directly on literal text and shares no state with the others.
 */
#include "http/wire.hpp"

#include <gtest/gtest.h>

namespace {

// Only a hyphen starts a new capital, not an underscore or a dot. A name holding a space, a colon
// or a non-ASCII byte comes back unchanged.
TEST(WireNames, CanonicalForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"x-vq-user-id", "X-Vq-User-Id"}, {"X-VQ-USER-TICKET", "X-Vq-User-Ticket"},
      {"zkt-api-auth-token", "Zkt-Api-Auth-Token"}, {"COOKIE", "Cookie"}, {"ETag", "Etag"},
      {"te", "Te"}, {"x_vq_user_id", "X_vq_user_id"}, {"x-1a", "X-1a"}, {"a.b-c", "A.b-C"},
      {"x--b", "X--B"}, {"-abc", "-Abc"}, {"x vq", "x vq"}, {"foo:bar", "foo:bar"},
      {"\xC3\xBCmlaut-x", "\xC3\xBCmlaut-x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http1::canonical_name(in), out) << in;
}

TEST(WireNames, ReasonPhrasesAndDate) {
  EXPECT_EQ(http1::reason_phrase(418), "I'm a teapot");
  EXPECT_EQ(http1::reason_phrase(103), "Early Hints");
  EXPECT_EQ(http1::reason_phrase(299), "status code 299");
  EXPECT_EQ(http1::http_date(1791440417), "Thu, 08 Oct 2026 06:20:17 GMT");
}

TEST(WireHeads, FieldLines) {
  http1::fields f;
  // The line starting with a tab continues the first value, giving "1 2". The empty line ends the
  // block, so the field after it is not read.
  ASSERT_TRUE(http1::parse_field_lines("x-a:  1 \r\n\t2\r\nX-B:\r\n\r\nIgnored: yes\r\n", f));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].name, "X-A");
  EXPECT_EQ(f[0].value, "1 2");
  EXPECT_EQ(f[1].value, "");
  // A fold joins with one space and the whole value stays trimmed.
  const std::pair<std::string, std::string> folds[] = {
      {"Host:\r\n h\r\n", "h"}, {"X-A: a\r\n \t\r\n", "a"}, {"X-A:\r\n \r\n\t b \r\n", "b"}, {"X-A: a \r\n  b\r\n", "a b"}};
  for (const auto& [block, value] : folds) {
    http1::fields g;
    ASSERT_TRUE(http1::parse_field_lines(block, g)) << block;
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].value, value) << block;
  }
  // In order: a continuation with no field before it, no colon, a space inside the name, and a
  // control character in the value.
  for (std::string bad : {" X: 1\r\n", "X-A 1\r\n", "X A: 1\r\n", "X: a\x01\r\n"}) {
    http1::fields g;
    EXPECT_FALSE(http1::parse_field_lines(bad, g)) << bad;
  }
}

TEST(WireText, CaseTrimAndTokenLists) {
  EXPECT_TRUE(http1::iequals("Keep-Alive", "keep-ALIVE"));
  EXPECT_FALSE(http1::iequals("keep-alive", "keep-alive "));
  EXPECT_FALSE(http1::iequals("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
  EXPECT_FALSE(http1::iequals("[", "{"));                // 0x5B and 0x7B differ by 32 but are not letters
  EXPECT_EQ(http1::ascii_lower("Proxy.EXAMPLE:80"), "proxy.example:80");
  EXPECT_EQ(http1::trim(" \t a b\t "), "a b");
  EXPECT_EQ(http1::trim("\r\n"), "\r\n");  // line ends are not blanks here

  std::vector<std::string> seen;
  auto collect = [&](std::string_view t) {
    seen.emplace_back(t);
    return t == "stop";
  };
  // The callback's true stops the walk and becomes the result. The empty item between two commas
  // is reported, but nothing is reported after the last comma.
  EXPECT_FALSE(http1::for_each_token(" a ,, b\t,", collect));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "", "b"}));
  seen.clear();
  EXPECT_TRUE(http1::for_each_token("x, stop, y", collect));
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "stop"}));
  seen.clear();
  EXPECT_FALSE(http1::for_each_token("", collect));
  EXPECT_TRUE(seen.empty());

  EXPECT_TRUE(http1::has_token("gzip, Chunked", "chunked"));
  EXPECT_FALSE(http1::has_token("chunkedx, gzip", "chunked"));
}

}  // namespace
