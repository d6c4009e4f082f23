/*
 * Checks the chunked decoder against hand-written bodies and against what the writing helpers
 * produce. A decode call takes input and an output buffer and reports how much it consumed and
 * produced and whether the framing failed. The caller drops the consumed bytes, keeps the rest for
 * the next call and brings more input when nothing was produced. decode_all plays that caller for
 * split and malformed input, while the trailer and round-trip tests decode in a single call.
 */
#include "http/chunked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

// Both flags stay false when the input runs out before the body ends.
struct chunk_result {
  std::string body;
  bool done = false, error = false;
};

// Feeds `input` in pieces of `piece` bytes, the way the connection does.
chunk_result decode_all(const std::string& input, std::size_t piece, std::size_t out_cap = 7) {
  http1::chunked_decoder d(64);
  chunk_result r;
  std::string pending;
  std::size_t fed = 0;
  char out[64];
  for (int guard = 0; guard < 100000; ++guard) {
    // `out_cap` must not exceed the 64 bytes of `out`. The default of 7 makes the 26-letter chunk
    // take at least four calls.
    auto s = d.decode(pending, out, out_cap);
    pending.erase(0, s.consumed);
    r.body.append(out, s.produced);
    if (s.error) {
      r.error = true;
      return r;
    }
    if (d.done()) {
      r.done = true;
      return r;
    }
    // Output may have stopped only because `out` was full, so more input is fed only after a call
    // that produced nothing.
    if (s.produced == 0) {
      if (fed == input.size()) return r;
      pending += input.substr(fed, piece);
      // Without the min, `fed` could step past the end and never equal input.size(), and the next
      // substr would throw.
      fed = std::min(input.size(), fed + piece);
    }
  }
  return r;
}

TEST(ChunkedBody, DecodesWhateverThePieces) {
  // The size 1a is hexadecimal for 26. The extension and the spaces after it must not reach the
  // body.
  const std::string wire = "5\r\nhello\r\n1a;ext=1  \r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Sum: 1\r\n\r\n";
  for (std::size_t piece : {1u, 2u, 3u, 7u, 1000u}) {
    auto r = decode_all(wire, piece);
    EXPECT_TRUE(r.done) << piece;
    EXPECT_EQ(r.body, "helloabcdefghijklmnopqrstuvwxyz") << piece;
  }
}

TEST(ChunkedBody, KeepsTrailersWhenAsked) {
  http1::chunked_decoder d(1024, true);
  char out[16];
  std::string wire = "3\r\nabc\r\n0\r\nx-sum: 42\r\nX-Other: z\r\n\r\n";
  auto s = d.decode(wire, out, sizeof out);
  ASSERT_TRUE(d.done());
  EXPECT_EQ(std::string(out, s.produced), "abc");
  ASSERT_EQ(d.trailers().size(), 2u);
  // The name was sent as x-sum and comes back as X-Sum.
  EXPECT_EQ(d.trailers()[0].name, "X-Sum");
  EXPECT_EQ(d.trailers()[0].value, "42");
  http1::chunked_decoder bad(1024, true);
  bad.decode("0\r\nno colon\r\n\r\n", out, sizeof out);
  EXPECT_FALSE(bad.done());
}

TEST(ChunkedBody, MalformedFramingIsAnError) {
  const std::string cases[] = {
      "5\nhello\r\n0\r\n\r\n",              // bare LF after the size
      "x\r\nhello\r\n0\r\n\r\n",            // no hex digits
      "5\r\nhelloXY0\r\n\r\n",              // data not followed by CR LF
      "11111111111111111\r\n",             // 17 hex digits
      "5 x\r\nhello\r\n0\r\n\r\n",          // junk after the size
      "0\r\n" + std::string(100, 'a') + "\r\n\r\n",  // trailers over the limit
  };
  // Pieces of 3 bytes spread the faults over several calls.
  for (const auto& c : cases) EXPECT_TRUE(decode_all(c, 3).error) << c;
  EXPECT_TRUE(decode_all(std::string(5000, '1'), 5000).error);  // size line over 4 KiB
}

TEST(ChunkedBody, SizeLines) {
  // The largest 64-bit value fills 16 digits, the longest size line there can be.
  const std::pair<std::size_t, std::string> cases[] = {
      {1, "1\r\n"}, {10, "a\r\n"}, {255, "ff\r\n"}, {32768, "8000\r\n"},
      {std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffff\r\n"}};
  for (const auto& [n, line] : cases) EXPECT_EQ(http1::chunk_size_line(n).text(), line) << n;
}

// What the writing helpers produce is what the decoder reads back, trailers included, and a
// trailer value cannot break out of its line.
TEST(ChunkedBody, WrittenBodiesDecode) {
  std::string wire;
  // The third piece holds what looks like the end of a body. Its size line says 8, so the decoder
  // must take those bytes as data.
  for (std::string piece : {std::string("hello"), std::string(300, 'x'), std::string("a\r\n0\r\n\r\n")}) {
    wire.append(http1::chunk_size_line(piece.size()).text());
    wire.append(piece);
    wire.append(http1::chunk_end);
  }
  // In X-Note, CR and LF each become a space and the outer spaces go, which leaves one value
  // instead of a second field. The filter drops Content-Length, so two of the three fields remain.
  const http1::fields trailers{{"X-Sum", "42"}, {"Content-Length", "3"}, {"X-Note", " a\r\nX-Evil: 1 "}};
  wire.append(http1::last_chunk(trailers, [](std::string_view name) { return name != "Content-Length"; }));

  http1::chunked_decoder d(1024, true);
  // The body is shorter than its framed form, so this buffer lets one call decode everything.
  std::string out(wire.size(), '\0');
  auto s = d.decode(wire, out.data(), out.size());
  ASSERT_TRUE(d.done());
  EXPECT_EQ(s.consumed, wire.size());
  EXPECT_EQ(out.substr(0, s.produced), "hello" + std::string(300, 'x') + "a\r\n0\r\n\r\n");
  ASSERT_EQ(d.trailers().size(), 2u);
  EXPECT_EQ(d.trailers()[0].name, "X-Sum");
  EXPECT_EQ(d.trailers()[1].name, "X-Note");
  EXPECT_EQ(d.trailers()[1].value, "a  X-Evil: 1");

  EXPECT_EQ(http1::last_chunk({}), http1::last_chunk_alone);
  EXPECT_EQ(http1::last_chunk({{"X-A", "1"}}), "0\r\nX-A: 1\r\n\r\n");
}

}  // namespace
