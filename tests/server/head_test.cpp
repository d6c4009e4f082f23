/*
 * Runs raw request heads through the head parser and compares the outcome, without a socket or a
 * running server. Most checks go through one helper that first locates the end of the head and
 * then hands exactly that text to the parser, so both steps must agree on where a head stops. A
 * status of 0 means the head was accepted and the filled request_head can be examined; another
 * value is the HTTP status of the refusal. Table rows are independent, while one test reuses a
 * single request_head on purpose or not, so there each parse must replace the earlier results.
 */
#include "server/head.hpp"

#include <gtest/gtest.h>

#include "http/chunked.hpp"

namespace {

using httpd::head_refusal;
using httpd::request_head;

// Every head given here must end with its empty line and carry no body bytes, because the found
// length has to equal the whole input. The length check does not stop the test: on a mismatch the
// parser still runs on the shorter text, so a second failure may follow from the first.
head_refusal parse(const std::string& head, request_head& h) {
  std::size_t scan = 0;
  std::size_t len = httpd::find_head_end(head, scan);
  EXPECT_EQ(len, head.size()) << "head end not where expected: " << head;
  return httpd::parse_head(head.substr(0, len), h);
}

struct refusal_case {
  // A std::string rather than a char pointer, so the row with a NUL inside its header value keeps
  // the bytes after it.
  std::string head;
  int status;
};

// Order matters where a head has several faults. The last two rows pin it: HTTP/2.0 with gzip
// coding and no Host gives 501, so the coding is judged before the version; without the coding the
// answer is 505, not a 400 for the absent Host.
TEST(RequestHead, RefusalsFollowTheLayerRules) {
  // In the row with \x7f the literal is split before the b, since a hex escape takes in all hex
  // digits that follow and would swallow it.
  const refusal_case cases[] = {
      // request line
      {"GET / HTTP/1.1 \r\nHost: a\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /\r\nHost: a\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET foo HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /a%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /a%2 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.10\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/11\r\nHost: a\r\n\r\n", 400},
      {"GET / http/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.x\r\nHost: a\r\n\r\n", 400},
      {"\r\n", 400},
      // versions other than 1.x
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"GET / HTTP/0.9\r\nHost: a\r\n\r\n", 505},
      {"GET / HTTP/9.9\r\nHost: a\r\n\r\n", 505},
      // header lines
      {"GET / HTTP/1.1\r\n X-A: 1\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A : 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX A: 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX/A: 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\n\xC3\x9C: 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\n: 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A 1\r\n\r\n", 400},
      {std::string("GET / HTTP/1.1\r\nHost: a\r\nX-A: a") + '\0' + "b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: a\rb\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: a\x7f" "b\r\n\r\n", 400},
      // Host
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a@b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: \"a\"\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: \xC3\xA9.com\r\n\r\n", 400},
      // body framing
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1,1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5 5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Length\r\n\r\n", 400},
      // Expect
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: foo\r\nContent-Length: 1\r\n\r\n", 417},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continuex\r\nContent-Length: 1\r\n\r\n", 417},
      {"POST / HTTP/1.0\r\nExpect: foo\r\n\r\n", 417},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: foo\r\nExpect: 100-continue\r\n\r\n", 417},
      // the first failing check decides
      {"GET / HTTP/2.0\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"GET / HTTP/2.0\r\n\r\n", 505},
  };
  for (const auto& c : cases) {
    request_head h;
    // EXPECT lets the loop go on, so one run shows each row that fails.
    EXPECT_EQ(parse(c.head, h).status, c.status) << c.head;
  }
}

TEST(RequestHead, AcceptedRequestLines) {
  struct ok_case {
    // The query is split off at a literal question mark before percent-decoding: speech%3F gives
    // the path "speech?" with an empty query, while speech?x=1 gives the query "x=1". An absolute
    // URL loses its scheme and host, a double slash stays, and the method keeps its case.
    std::string line, method, path, query;
    // The digit after "1.", so HTTP/1.5 is accepted and gives 5.
    int minor;
  };
  const ok_case cases[] = {
      {"POST /audio-api/speech HTTP/1.1", "POST", "/audio-api/speech", "", 1},
      {"POST /audio-api/speech?x=1 HTTP/1.1", "POST", "/audio-api/speech", "x=1", 1},
      {"POST /audio-api/%73peech HTTP/1.1", "POST", "/audio-api/speech", "", 1},
      {"POST /audio-api/speech%3F HTTP/1.1", "POST", "/audio-api/speech?", "", 1},
      {"POST //audio-api/speech HTTP/1.1", "POST", "//audio-api/speech", "", 1},
      {"POST http://x/audio-api/speech HTTP/1.1", "POST", "/audio-api/speech", "", 1},
      {"post /audio-api/speech HTTP/1.1", "post", "/audio-api/speech", "", 1},
      {"GET / HTTP/1.5", "GET", "/", "", 5},
      {"GET /a%2Fb HTTP/1.1", "GET", "/a/b", "", 1},
      {"POST * HTTP/1.1", "POST", "*", "", 1},
  };
  for (const auto& c : cases) {
    request_head h;
    // ASSERT, because the fields compared below mean nothing for a refused head.
    ASSERT_EQ(parse(c.line + "\r\nHost: a\r\n\r\n", h).status, 0) << c.line;
    EXPECT_EQ(h.method, c.method);
    EXPECT_EQ(h.path, c.path);
    EXPECT_EQ(h.query, c.query);
    EXPECT_EQ(h.minor, c.minor);
  }
}

TEST(RequestHead, HeaderValuesAndFraming) {
  request_head h;
  // Line ends are mixed deliberately: bare LF and CR LF both end a line, and the head closes with
  // two bare LFs.
  ASSERT_EQ(parse("POST / HTTP/1.1\nhost: a\nx-vq-user-id:   42  \nX-A: 1\r\n\t2\r\n 3\nX-E:\n"
                  "Cookie: a=1\r\nCookie: b=2\r\nX-U: caf\xC3\xA9\r\nContent-Length: 007\r\nContent-Length: 007\n\n",
                  h).status,
            0);
  ASSERT_NE(h.headers.size(), 0u);
  // The lookup ignores case: the line arrived in lower case and is stored in yet another spelling.
  // Blanks around the value are trimmed.
  EXPECT_EQ(*httpd::find_field(h.headers, "X-VQ-User-ID"), "42");
  // Lines starting with a tab or space continue the previous value, each joined by one space: "1",
  // "\t2" and " 3" become "1 2 3".
  EXPECT_EQ(*httpd::find_field(h.headers, "x-a"), "1 2 3");
  EXPECT_EQ(*httpd::find_field(h.headers, "X-E"), "");
  // With repeated lines the lookup returns the first one.
  EXPECT_EQ(*httpd::find_field(h.headers, "Cookie"), "a=1");
  EXPECT_EQ(*httpd::find_field(h.headers, "X-U"), "caf\xC3\xA9");
  // Names are stored with a capital at the start and after each hyphen, the rest in lower case.
  // Index 1 also shows that headers keep their order of arrival.
  EXPECT_EQ(h.headers[1].name, "X-Vq-User-Id");
  EXPECT_FALSE(h.chunked);
  // Leading zeros are allowed, and a repeated length passes when the values match; 5 followed by 6
  // is refused with 400.
  EXPECT_EQ(h.content_length, 7u);

  ASSERT_EQ(parse("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\nContent-Length: 10\r\n\r\n", h).status, 0);
  EXPECT_TRUE(h.chunked);
  // Chunked framing wins, and the length of 10 is removed from the headers so that later readers
  // cannot frame the body by it.
  EXPECT_EQ(httpd::find_field(h.headers, "Content-Length"), nullptr);

  // HTTP/1.0 ignores Transfer-Encoding entirely.
  ASSERT_EQ(parse("POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n", h).status, 0);
  EXPECT_FALSE(h.chunked);
  EXPECT_EQ(h.content_length, 3u);
  ASSERT_EQ(parse("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", h).status, 0);
  // The previous parse left a length of 3 in h, so this also fails if parsing does not reset it.
  EXPECT_FALSE(h.has_body());
}

TEST(RequestHead, ConnectionAndExpect) {
  struct case_t {
    std::string head;
    // Expect-continue needs HTTP/1.1 and a body to wait for: a length of 5 sets it, a length of 0
    // or HTTP/1.0 does not. Close defaults to false for 1.1 and true for 1.0, until a Connection
    // token or doubtful framing changes it.
    bool close, expect_continue, options_star;
  };
  const case_t cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", false, false, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, Close\r\n\r\n", true, false, false},
      {"GET / HTTP/1.0\r\n\r\n", true, false, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, false, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n", false, true, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: foo, 100-continue\r\nContent-Length: 5\r\n\r\n", false, true, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false, false, false},
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", true, false, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect:\r\nContent-Length: 5\r\n\r\n", false, false, false},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", false, false, true},
      // Framings a peer could read another way end the connection after the reply.
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", true, false, false},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", false, false, false},
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n", true, false, false},
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", true, false, false},
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 4\r\n\r\n", false, false, false},
  };
  for (const auto& c : cases) {
    request_head h;
    ASSERT_EQ(parse(c.head, h).status, 0) << c.head;
    EXPECT_EQ(h.close_requested, c.close) << c.head;
    EXPECT_EQ(h.expect_continue, c.expect_continue) << c.head;
    EXPECT_EQ(h.options_star, c.options_star) << c.head;
  }
}

// A result of 0 means that more bytes are needed; otherwise it is the head's length including the
// empty line, which is also the offset of the first body byte.
TEST(RequestHead, HeadEndNeedsTheEmptyLine) {
  std::size_t scan = 0;
  std::string buf = "GET / HTTP/1.1\r\nHost: a\r\n";
  EXPECT_EQ(httpd::find_head_end(buf, scan), 0u);
  buf += "\r\nbody";
  // The same scan value goes into both calls as the buffer grows. The head is now 27 of 31 bytes,
  // the last four being "body".
  EXPECT_EQ(httpd::find_head_end(buf, scan), buf.size() - 4);
  // The scan value belongs to the buffer it was used with, so it must restart at 0 for a different
  // text.
  scan = 0;
  // 15 bytes for the request line, 8 for Host and 1 for the empty line make 24.
  EXPECT_EQ(httpd::find_head_end("GET / HTTP/1.1\nHost: a\n\nrest", scan), 24u);
}

}  // namespace
