#include "http/body_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using http1::body_reader;
using http1::body_reading;
using http1::error_code;
using http1::framing;
using result = body_reader::result;

// A connection played from a script: each read takes as much of the next piece as fits, an empty
// piece is a moment with nothing to read (would_block), and after the last piece the peer has
// closed. Every read is answered at once.
struct scripted_source {
  http1::byte_buffer in;
  std::deque<std::string> pieces;

  http1::byte_buffer& input() { return in; }
  std::optional<result> receive_now(net::mutable_buffer b) {
    if (pieces.empty()) return result{net::error::eof, 0};
    std::string& p = pieces.front();
    if (p.empty()) {
      pieces.pop_front();
      return result{net::error::would_block, 0};
    }
    std::size_t n = std::min(p.size(), b.size());
    std::memcpy(b.data(), p.data(), n);
    p.erase(0, n);
    if (p.empty()) pieces.pop_front();
    return result{error_code{}, n};
  }
  net::awaitable<result> receive(net::mutable_buffer) { co_return result{net::error::operation_not_supported, 0}; }
};

struct outcome {
  std::string body;
  error_code error;
  std::string rest;  // what the connection holds after the body, read or not
  std::size_t input_capacity = 0;
  http1::fields trailers;
};

net::awaitable<void> read_to_end(body_reader& r, scripted_source& src, std::size_t cap, outcome& out) {
  std::vector<char> buf(cap);
  for (int guard = 0; guard < 100000; ++guard) {
    auto [ec, n] = co_await r.read(src, buf.data(), cap);
    if (ec == net::error::would_block) continue;
    out.body.append(buf.data(), n);
    if (ec) {
      out.error = ec;
      auto [again, none] = co_await r.read(src, buf.data(), cap);
      EXPECT_EQ(again, ec) << "a failed body stays failed";
      EXPECT_EQ(none, 0u);
      co_return;
    }
    if (n == 0) {
      EXPECT_TRUE(r.done());
      co_return;
    }
  }
  ADD_FAILURE() << "the body never ended";
}

// `arrived` is split: its first `buffered` bytes came with the head, the rest arrives in pieces
// of `piece` bytes with a pause after each.
outcome read_body(framing kind, std::uint64_t length, const body_reading& how, const std::string& arrived,
                  std::size_t buffered, std::size_t piece, std::size_t cap) {
  scripted_source src;
  buffered = std::min(buffered, arrived.size());
  if (buffered > 0) {
    auto head = src.in.prepare(buffered);
    std::memcpy(head.data(), arrived.data(), buffered);
    src.in.commit(buffered);
  }
  for (std::size_t at = buffered; at < arrived.size(); at += piece) {
    src.pieces.push_back(arrived.substr(at, piece));
    src.pieces.emplace_back();
  }
  body_reader r(kind, length, how);
  outcome out;
  net::io_context io;
  net::co_spawn(io, read_to_end(r, src, cap, out), net::detached);
  io.run();
  out.rest = std::string(src.in.view());
  for (const auto& p : src.pieces) out.rest += p;
  out.input_capacity = src.in.capacity();
  out.trailers = r.trailers();
  return out;
}

// How the server reads request bodies (chunks decoded out of the connection's buffer, which is
// given back once emptied) and how the client reads replies (chunks decoded in place in the
// caller's buffer; a small input buffer is kept). Line reads are small here so that framing lines
// are gathered over several reads.
const body_reading server_way{.max_trailer_bytes = 64, .line_read = 5};
const body_reading client_way{.max_trailer_bytes = 64, .keep_trailers = true, .in_place = true, .line_read = 5,
                              .kept_buffer = 32};

// Both ways of reading, whatever the caller's buffer and however the bytes arrive, find the same
// body, the same end and the same fault, and leave what follows the body for the next message.
TEST(BodyReader, EveryWayOfReadingFindsTheSameEnd) {
  const error_code ok, cut = bhttp::error::partial_message, bad = bhttp::error::bad_chunk;
  const std::string chunked_body = "5\r\nhello\r\n1a;ext=1  \r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nX-Sum: 1\r\n\r\n";
  struct case_t {
    std::string name;
    framing kind;
    std::uint64_t length;
    std::string arrived;
    std::string body;
    error_code error;
    std::string rest;
  };
  const case_t cases[] = {
      {"length", framing::length, 5, "helloGET /", "hello", ok, "GET /"},
      {"length cut short", framing::length, 5, "hel", "hel", cut, ""},
      {"no body", framing::none, 0, "GET /", "", ok, "GET /"},
      {"length 0", framing::length, 0, "GET /", "", ok, "GET /"},
      {"until close", framing::until_close, 0, "the whole rest", "the whole rest", ok, ""},
      {"chunked", framing::chunked, 0, chunked_body + "GET /", "helloabcdefghijklmnopqrstuvwxyz", ok, "GET /"},
      {"chunked cut in data", framing::chunked, 0, "5\r\nhel", "hel", cut, ""},
      {"chunked cut in a line", framing::chunked, 0, "5\r\nhello\r\n1", "hello", cut, ""},
      {"chunked cut before trailers end", framing::chunked, 0, "0\r\nX-Sum: 1\r\n", "", cut, ""},
      {"bad size", framing::chunked, 0, "5\r\nhello\r\nzz\r\n", "hello", bad, ""},
      {"data without CR LF", framing::chunked, 0, "5\r\nhelloXY0\r\n\r\n", "hello", bad, ""},
  };
  for (const auto& c : cases) {
    for (const auto* how : {&server_way, &client_way}) {
      for (std::size_t buffered : {0u, 4u, 1000u}) {
        for (std::size_t piece : {1u, 3u, 1000u}) {
          for (std::size_t cap : {1u, 3u, 7u, 64u}) {
            SCOPED_TRACE(c.name + (how == &server_way ? ", server" : ", client") + ", " + std::to_string(buffered) +
                         " buffered, pieces of " + std::to_string(piece) + ", reads of " + std::to_string(cap));
            outcome o = read_body(c.kind, c.length, *how, c.arrived, buffered, piece, cap);
            EXPECT_EQ(o.error, c.error);
            // Every byte before a fault is handed out, however it arrived: a fault met in the
            // same step as body bytes comes after them.
            EXPECT_EQ(o.body, c.body);
            if (c.error) continue;  // the connection is of no further use
            EXPECT_EQ(o.rest, c.rest);
            // An emptied input buffer is not kept while the body streams, nor after it.
            if (o.rest.empty()) {
              EXPECT_LE(o.input_capacity, how->kept_buffer);
            }
          }
        }
      }
    }
  }
}

TEST(BodyReader, TrailersAreKeptWhenAsked) {
  const std::string arrived = "3\r\nabc\r\n0\r\nX-Sum: 3\r\n\r\n";
  outcome kept = read_body(framing::chunked, 0, client_way, arrived, 0, 3, 7);
  EXPECT_EQ(kept.body, "abc");
  ASSERT_EQ(kept.trailers.size(), 1u);
  EXPECT_EQ(kept.trailers[0].name, "X-Sum");
  EXPECT_EQ(kept.trailers[0].value, "3");
  EXPECT_TRUE(read_body(framing::chunked, 0, server_way, arrived, 0, 3, 7).trailers.empty());
  // Trailers past the limit are a fault, kept or not.
  const std::string long_trailer = "0\r\nX-Pad: " + std::string(64, 'p') + "\r\n\r\n";
  for (const auto* how : {&server_way, &client_way})
    EXPECT_EQ(read_body(framing::chunked, 0, *how, long_trailer, 0, 1000, 64).error,
              error_code(bhttp::error::bad_chunk));
}

}  // namespace
