// The soak's verdict on every reply, and every test's raw reply, rest on this reader: a cut reply
// must never pass for a complete one, wherever the cut falls.
#include <gtest/gtest.h>

#include "tests/support/http1_wire.hpp"

namespace {

using testing_support::reply_reader;

// Feeds `wire` one byte at a time; every strict prefix must still be incomplete and well formed.
reply_reader byte_by_byte(const std::string& wire) {
  reply_reader r;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    EXPECT_FALSE(r.complete()) << "complete after " << i << " of " << wire.size() << " bytes";
    EXPECT_FALSE(r.malformed()) << r.problem();
    r.feed(wire.substr(i, 1));
  }
  return r;
}

TEST(ReplyReader, AReplyIsCompleteOnlyAtItsLastByte) {
  auto chunked = byte_by_byte(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: audio/wav\r\n\r\n"
      "3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nX-Trailer: t\r\n\r\n");
  EXPECT_TRUE(chunked.complete()) << chunked.problem();
  EXPECT_EQ(chunked.body_framing(), reply_reader::framing::chunked);
  EXPECT_EQ(chunked.body(), "abc0123456789abcdef");
  EXPECT_EQ(chunked.header("content-type"), "audio/wav");

  auto length = byte_by_byte("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_TRUE(length.complete());
  EXPECT_EQ(length.status(), 502);
  EXPECT_EQ(length.body(), "hello");
  length.feed("HTTP/1.1");
  EXPECT_EQ(length.excess(), "HTTP/1.1");

  reply_reader empty;
  empty.feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(empty.complete());
}

TEST(ReplyReader, BrokenFramingIsMalformed) {
  for (const std::string& wire : {
           std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
           std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n"),
           std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n"),
           std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"),
           std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n"),
           std::string("HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n"),
           std::string("HTTP/1.1 100 Continue\r\n\r\n"),
           std::string("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"),
       }) {
    reply_reader r;
    r.feed(wire);
    EXPECT_TRUE(r.malformed()) << wire;
    EXPECT_FALSE(r.complete()) << wire;
  }
}

// What the raw client accepts besides the soak's replies: an interim reply as a reply of its own,
// the answer to an HTTP/1.0 request, and the reply to HEAD, which has no body whatever it says.
TEST(ReplyReader, RulesForTheRawClient) {
  reply_reader interim({.interim = true});
  interim.feed("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n");
  EXPECT_TRUE(interim.complete());
  EXPECT_EQ(interim.status(), 100);
  EXPECT_EQ(interim.excess(), "HTTP/1.1 200 OK\r\n");

  reply_reader old({.http10 = true});
  old.feed("HTTP/1.0 403 Forbidden\r\nContent-Length: 3\r\n\r\nno!");
  EXPECT_TRUE(old.complete()) << old.problem();
  EXPECT_EQ(old.status_line(), "HTTP/1.0 403 Forbidden");
  EXPECT_EQ(old.body(), "no!");

  reply_reader head({.head_request = true});
  head.feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  EXPECT_TRUE(head.complete());
  EXPECT_EQ(head.body(), "");

  reply_reader trailers;
  trailers.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-Sum: 2\r\nX-Two: b\r\n\r\n");
  EXPECT_TRUE(trailers.complete()) << trailers.problem();
  EXPECT_EQ(trailers.body(), "ab");
  EXPECT_EQ(trailers.trailers(), "X-Sum: 2\r\nX-Two: b\r\n");
}

}  // namespace
