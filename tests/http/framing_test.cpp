/*
 * Checks how HTTP/1 header fields decide where a message body ends and whether the connection
 * closes afterwards. Each case is a block of raw field lines that fields_of parses before it goes
 * to http1::message_framing or http1::closes_connection. Framing results in the agreement table
 * are compared through expect_reading. The other tests look only at the kind and ok of a result.
 * The cases sit in tables, and the failure messages carry the header text or the method and
 * status, so that a failing row can be told from the rest.
 */
#include "http/framing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using http1::body_framing;
using http1::framing;
using http1::framing_fault;
using http1::message_role;

// A block that does not parse fails the test but does not stop it: gtest's ASSERT macros cannot be
// used in a function that returns a value. An empty block must parse too, giving no fields.
http1::fields fields_of(const std::string& block) {
  http1::fields f;
  EXPECT_TRUE(http1::parse_field_lines(block, f)) << block;
  return f;
}

// What one side makes of the framing headers.
struct reading {
  framing kind;
  // The defaults let a row name only its kind: {framing::none} means accepted, length 0 and no
  // fault.
  std::uint64_t length = 0;
  framing_fault fault = framing_fault::none;
};

// A refused message must also report kind none and length 0, so no half-read length may remain in
// the result.
constexpr reading bad_length{framing::none, 0, framing_fault::content_length};
constexpr reading bad_coding{framing::none, 0, framing_fault::transfer_coding};
constexpr reading bad_trailer{framing::none, 0, framing_fault::trailer};
constexpr reading chunked{framing::chunked};

// The expected ok is derived from the fault, so the two can never disagree in a row. The ambiguous
// flag is not compared here; the caller does that.
void expect_reading(const body_framing& got, const reading& want, const std::string& what) {
  EXPECT_EQ(got.ok, want.fault == framing_fault::none) << what;
  EXPECT_EQ(got.fault, want.fault) << what;
  EXPECT_EQ(got.kind, want.kind) << what;
  EXPECT_EQ(got.length, want.length) << what;
}

// The same framing headers read as a request by the server and as a 200 reply to GET by the
// client. Both must find the same body end wherever both can have a body: they differ only where
// a reply may run until the connection closes.
TEST(MessageFraming, RequestAndReplyAgree) {
  struct case_t {
    std::string headers;
    bool http11;
    reading request, reply;
    // Set in the rows where Transfer-Encoding comes with a Content-Length, or in an HTTP/1.0
    // message at all. It is independent of the fault: chunked with Content-Length: 10 is accepted
    // and still ambiguous.
    bool ambiguous = false;
  };
  // Repeated lengths are compared as text: 007 twice gives 7, but 5 and 05 are refused although
  // the numbers are equal. The largest length accepted is 9223372036854775807, which is 2^63 - 1;
  // one more is refused although the unsigned 64-bit field could hold it. Chunked wins even over
  // an unreadable Content-Length, and Trailer is judged only when the body is chunked.
  const case_t cases[] = {
      // without framing headers
      {"", true, {framing::none}, {framing::until_close}},
      {"", false, {framing::none}, {framing::until_close}},
      // Content-Length
      {"Content-Length: 5\r\n", true, {framing::length, 5}, {framing::length, 5}},
      {"Content-Length: 0\r\n", true, {framing::none}, {framing::none}},
      {"Content-Length: 007\r\nContent-Length: 007\r\n", true, {framing::length, 7}, {framing::length, 7}},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", true, {framing::length, 5}, {framing::length, 5}},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", true, bad_length, bad_length},
      {"Content-Length: 5\r\nContent-Length: 05\r\n", true, bad_length, bad_length},
      {"Content-Length: 5, 5\r\n", true, bad_length, bad_length},
      {"Content-Length: 5 5\r\n", true, bad_length, bad_length},
      {"Content-Length:\r\n", true, bad_length, bad_length},
      {"Content-Length: x\r\n", true, bad_length, bad_length},
      {"Content-Length: -1\r\n", true, bad_length, bad_length},
      {"Content-Length: +5\r\n", true, bad_length, bad_length},
      {"Content-Length: 0x5\r\n", true, bad_length, bad_length},
      {"Content-Length: 9223372036854775807\r\n", true, {framing::length, 9223372036854775807u},
       {framing::length, 9223372036854775807u}},
      {"Content-Length: 9223372036854775808\r\n", true, bad_length, bad_length},
      {"Content-Length: 99999999999999999999\r\n", true, bad_length, bad_length},
      // Transfer-Encoding
      {"Transfer-Encoding: chunked\r\n", true, chunked, chunked},
      {"Transfer-Encoding: Chunked\r\nContent-Length: 10\r\n", true, chunked, chunked, true},
      {"Content-Length: x\r\nTransfer-Encoding: chunked\r\n", true, chunked, chunked, true},
      {"Transfer-Encoding: gzip\r\n", true, bad_coding, bad_coding},
      {"Transfer-Encoding: identity\r\n", true, bad_coding, bad_coding},
      {"Transfer-Encoding: gzip, chunked\r\n", true, bad_coding, bad_coding},
      {"Transfer-Encoding: chunked, chunked\r\n", true, bad_coding, bad_coding},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", true, bad_coding, bad_coding},
      {"Transfer-Encoding:\r\n", true, bad_coding, bad_coding},
      {"Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", true, bad_coding, bad_coding, true},
      // Trailer may not announce a framing field.
      {"Transfer-Encoding: chunked\r\nTrailer: X-Sum, Expires\r\n", true, chunked, chunked},
      {"Transfer-Encoding: chunked\r\nTrailer: Content-Length\r\n", true, bad_trailer, bad_trailer},
      {"Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\nTrailer: transfer-encoding\r\n", true, bad_trailer,
       bad_trailer},
      {"Transfer-Encoding: chunked\r\nTrailer: Trailer\r\n", true, bad_trailer, bad_trailer},
      {"Content-Length: 4\r\nTrailer: Content-Length\r\n", true, {framing::length, 4}, {framing::length, 4}},
      // HTTP/1.0 has no Transfer-Encoding: what it says is ignored, and the message is suspect.
      {"Transfer-Encoding: chunked\r\n", false, {framing::none}, {framing::until_close}, true},
      {"Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", false, {framing::length, 3}, {framing::length, 3}, true},
      {"Content-Length: 3\r\n", false, {framing::length, 3}, {framing::length, 3}},
  };
  for (const auto& c : cases) {
    const std::string what = (c.http11 ? "HTTP/1.1 " : "HTTP/1.0 ") + c.headers;
    // Both roles read the same parsed fields, so any difference between the two results comes from
    // the role alone.
    const http1::fields f = fields_of(c.headers);
    body_framing request = http1::message_framing(f, c.http11, message_role::request());
    expect_reading(request, c.request, "request, " + what);
    EXPECT_EQ(request.ambiguous, c.ambiguous) << what;
    expect_reading(http1::message_framing(f, c.http11, message_role::reply_to("GET", 200)), c.reply,
                   "reply, " + what);
  }
}

// A reply that cannot have a body ends at its head, even when its framing headers are broken.
TEST(MessageFraming, BodilessRepliesIgnoreTheirFramingHeaders) {
  // Broken carries an unsupported coding and two lengths that disagree; sized is valid and would
  // otherwise announce five bytes.
  const http1::fields broken = fields_of("Transfer-Encoding: gzip\r\nContent-Length: 5\r\nContent-Length: 6\r\n");
  const http1::fields sized = fields_of("Content-Length: 5\r\n");
  // HEAD has no body whatever the status; for other methods it is the status that decides: 1xx
  // (100, 103 and 199 here), 204 and 304.
  const std::pair<std::string, int> bodiless[] = {{"HEAD", 200}, {"GET", 100}, {"GET", 103}, {"POST", 199},
                                                  {"GET", 204}, {"GET", 304}, {"HEAD", 404}};
  for (const auto& [method, status] : bodiless) {
    for (const auto* f : {&broken, &sized}) {
      auto got = http1::message_framing(*f, true, message_role::reply_to(method, status));
      EXPECT_TRUE(got.ok) << method << " " << status;
      EXPECT_EQ(got.kind, framing::none) << method << " " << status;
    }
  }
  // Neighbours of the bodiless statuses, to pin the limits: 99 lies just below 1xx, 205 next to
  // 204 and 303 next to 304. For these the same two header sets count again.
  const std::pair<std::string, int> with_body[] = {{"GET", 200}, {"POST", 205}, {"GET", 99},
                                                   {"GET", 303}, {"GET", 500}};
  for (const auto& [method, status] : with_body) {
    EXPECT_EQ(http1::message_framing(sized, true, message_role::reply_to(method, status)).kind, framing::length)
        << method << " " << status;
    EXPECT_FALSE(http1::message_framing(broken, true, message_role::reply_to(method, status)).ok)
        << method << " " << status;
  }
  // A request's method and status play no part.
  EXPECT_FALSE(http1::message_framing(broken, true, message_role::request()).ok);
}

TEST(MessageFraming, ConnectionClose) {
  struct case_t {
    std::string headers;
    bool http11, closes;
  };
  // HTTP/1.1 stays open unless some Connection field lists close; HTTP/1.0 closes unless
  // keep-alive is found. Words match whole and without regard to case, so Close counts and closed
  // does not.
  const case_t cases[] = {
      {"", true, false},
      {"Connection: keep-alive\r\n", true, false},
      {"Connection: keep-alive, Close\r\n", true, true},
      {"Connection: upgrade\r\nConnection: close\r\n", true, true},
      {"Connection: closed\r\n", true, false},
      {"", false, true},
      {"Connection: Keep-Alive\r\n", false, false},
      {"Connection: te, keep-alive\r\n", false, false},
      {"Connection: close\r\n", false, true},
      // HTTP/1.0 keeps the connection only on its first Connection field's word.
      {"Connection: te\r\nConnection: keep-alive\r\n", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(http1::closes_connection(fields_of(c.headers), c.http11), c.closes)
        << (c.http11 ? "HTTP/1.1 " : "HTTP/1.0 ") << c.headers;
}

}  // namespace
