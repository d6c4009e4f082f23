/*
 * Literal reply heads go through the parser, and the parsed head is then used for two decisions:
 * how the body is framed for a given request method, and whether the connection closes afterwards.
 * Nothing touches the network. Refused heads are checked by the parser's return value alone.
 */
#include "client/reply_head.hpp"

#include <gtest/gtest.h>

namespace {

using outbound::framing;

// For heads that must parse. A refusal is recorded with the text and does not stop the test.
outbound::reply_head head_of(const std::string& text) {
  outbound::reply_head h;
  EXPECT_TRUE(outbound::parse_reply_head(text, h)) << text;
  return h;
}

TEST(ReplyHead, StatusLine) {
  auto h = head_of("HTTP/1.1 299 Whatever It Is\r\nX-A: 1\r\n\r\n");
  EXPECT_EQ(h.status, 299);
  EXPECT_EQ(h.reason, "Whatever It Is");
  // The reason phrase may be missing along with the space before it.
  EXPECT_EQ(head_of("HTTP/1.0 200\r\n\r\n").minor, 0);
  outbound::reply_head bad;
  // The status must be exactly three digits and at least 100, the version needs its minor number,
  // and a header line needs a colon.
  for (std::string text : {"HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n", "HTTP/1.1 abc OK\r\n\r\n",
                           "HTTP/1 200 OK\r\n\r\n", "ICY 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nBad Header\r\n\r\n",
                           "HTTP/1.1 099 Odd\r\n\r\n", "HTTP/1.1 000 Zero\r\n\r\n"})
    EXPECT_FALSE(outbound::parse_reply_head(text, bad)) << text;
}

// The framing rules themselves are shared with the server and tested in tests/http; here, that a
// reply's method, status and version reach them.
TEST(ReplyHead, BodyFraming) {
  struct case_t {
    std::string head, method;
    bool ok;
    framing kind;
    std::uint64_t length;
  };
  // Where ok is false, as with two differing lengths, kind and length are fillers that are not
  // compared. On HTTP/1.0 the chunked field is not honoured and the body runs until close.
  const case_t cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "GET", true, framing::length, 5},
      {"HTTP/1.1 200 OK\r\n\r\n", "GET", true, framing::until_close, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", true, framing::chunked, 0},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", true, framing::until_close, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "HEAD", true, framing::none, 0},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "GET", true, framing::none, 0},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", "GET", true, framing::none, 0},
      {"HTTP/1.1 103 Early Hints\r\n\r\n", "GET", true, framing::none, 0},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "GET", false, framing::none, 0},
  };
  for (const auto& c : cases) {
    auto f = outbound::reply_framing(head_of(c.head), c.method);
    EXPECT_EQ(f.ok, c.ok) << c.head;
    if (f.ok) {
      EXPECT_EQ(f.kind, c.kind) << c.head;
      EXPECT_EQ(f.length, c.length) << c.head;
    }
  }
}

// Without a Connection field the version decides: 1.1 stays open and 1.0 closes. The option is
// matched without regard to case.
TEST(ReplyHead, ConnectionReuse) {
  EXPECT_FALSE(outbound::closes_connection(head_of("HTTP/1.1 200 OK\r\n\r\n")));
  EXPECT_TRUE(outbound::closes_connection(head_of("HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n")));
  EXPECT_TRUE(outbound::closes_connection(head_of("HTTP/1.0 200 OK\r\n\r\n")));
  EXPECT_FALSE(outbound::closes_connection(head_of("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n")));
}

}  // namespace
