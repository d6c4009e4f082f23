// The outbound client against stand-in servers on 127.0.0.1.
#include "client/client.hpp"
#include "client/transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <atomic>
#include <map>

#include "tests/client/exchange.hpp"
#include "tests/support/gzip.hpp"
#include "tests/support/stand_in_server.hpp"
#include "tests/support/test_pki.hpp"

namespace {

namespace net = boost::asio;
using client_testing::fetch;
using client_testing::get;
using client_testing::run;
using client_testing::fetched;
using namespace std::chrono_literals;
using testing_support::recorded_request;
using testing_support::scripted;
using testing_support::stand_in_reply;
using testing_support::stand_in_server;
using testing_support::wire_channel;

std::unique_ptr<stand_in_server> serve(testing_support::request_handler h) {
  std::string error;
  auto s = stand_in_server::start({}, std::move(h), &error);
  EXPECT_TRUE(s) << error;
  return s;
}

stand_in_reply reply(int status, std::string body, std::vector<testing_support::header_field> headers = {}) {
  stand_in_reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

class ClientTest : public ::testing::Test {
 protected:
  net::io_context io_{1};
};

TEST_F(ClientTest, LookupRequestOnTheWire) {
  auto s = serve([](const recorded_request&, wire_channel&) { return reply(200, "[]"); });
  outbound::client c(io_.get_executor(), outbound::lookup_profile());
  auto q = get("http://" + s->authority() + "/_zkt/ext/db/lumasong-config?X_ZKTAPI_UID=42&limit=1");
  q.headers.push_back({"x-vq-user-ID", "42"});  // written in canonical form
  q.headers.push_back({"Cookie", ""});
  auto f = run(io_, fetch(c, q));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->body, "[]");
  ASSERT_EQ(s->requests().size(), 1u);
  EXPECT_EQ(s->requests()[0].raw_head,
            "GET /_zkt/ext/db/lumasong-config?X_ZKTAPI_UID=42&limit=1 HTTP/1.1\r\nHost: " + s->authority() +
                "\r\nUser-Agent: speech-proxy/1.0\r\nCookie: \r\nX-Vq-User-Id: 42\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST_F(ClientTest, ModelRequestCarriesOnlyItsOwnHeaders) {
  auto s = serve([](const recorded_request&, wire_channel&) { return reply(200, "ok"); });
  outbound::client c(io_.get_executor(), outbound::model_profile());
  outbound::request q = get("http://" + s->authority() + "/v1/audio/speech");
  q.method = "POST";
  q.headers.push_back({"Content-Type", "application/json"});
  q.headers.push_back({"Authorization", "Bearer k1"});
  q.body = R"({"input":"hi","voice":"a"})";
  ASSERT_TRUE(run(io_, fetch(c, q)));
  ASSERT_EQ(s->requests().size(), 1u);
  EXPECT_EQ(s->requests()[0].raw_head, "POST /v1/audio/speech HTTP/1.1\r\nHost: " + s->authority() +
                                           "\r\nContent-Length: 26\r\nAuthorization: Bearer k1\r\n"
                                           "Content-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(s->requests()[0].body, R"({"input":"hi","voice":"a"})");
}

TEST_F(ClientTest, InvalidHeaderValuesFailBeforeConnecting) {
  auto s = serve([](const recorded_request&, wire_channel&) { return reply(200, ""); });
  outbound::client c(io_.get_executor(), outbound::model_profile());
  for (std::string bad : {std::string("Bearer a\nb"), std::string("Bearer a\rb"), std::string("Bearer a\0b", 10)}) {
    auto q = get("http://" + s->authority() + "/");
    q.headers.push_back({"Authorization", bad});
    auto f = run(io_, fetch(c, q));
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->error);
  }
  EXPECT_EQ(s->connections(), 0u);
}

TEST_F(ClientTest, ConnectionsAreReusedOnlyAfterAWholeBody) {
  auto s = serve([](const recorded_request&, wire_channel&) { return reply(200, "0123456789"); });
  outbound::client c(io_.get_executor(), outbound::lookup_profile());
  std::string url = "http://" + s->authority() + "/";
  ASSERT_TRUE(run(io_, fetch(c, get(url))));
  ASSERT_TRUE(run(io_, fetch(c, get(url))));
  EXPECT_EQ(s->connections(), 1u);
  ASSERT_TRUE(run(io_, fetch(c, get(url), 3)));  // body left unread: the connection is closed
  ASSERT_TRUE(run(io_, fetch(c, get(url))));
  EXPECT_EQ(s->connections(), 2u);
}

// An exchange that finds no idle connection waits one pass of the event loop before dialling: a
// connection that comes back in that pass carries it instead of a new one (the pool could keep it
// too, but a dial would already be under way).
TEST_F(ClientTest, AConnectionComingBackCarriesAnExchangeAboutToDial) {
  auto s = serve([](const recorded_request& r, wire_channel&) { return reply(200, r.target); });
  outbound::client c(io_.get_executor(), outbound::lookup_profile());
  std::string base = "http://" + s->authority();
  std::optional<fetched> second;
  auto burst = [&]() -> net::awaitable<std::string> {
    auto first = co_await c.send(get(base + "/first"));
    if (!first) co_return "first: " + first.error.message();
    char b[16];
    auto [ec, n] = co_await first.response->read_some(b, 5);  // all but its last byte
    if (ec || n != 5) co_return "first body: " + ec.message();
    // The second exchange runs at once up to its wait for the pass, then the first one's end
    // (already in its buffer) sends its connection back.
    net::co_spawn(io_, fetch(c, get(base + "/second")), [&](std::exception_ptr, fetched f) { second = std::move(f); });
    auto [ec2, n2] = co_await first.response->read_some(b, sizeof b);
    if (ec2 || n2 != 1) co_return "first end: " + ec2.message();
    net::steady_timer t(io_);
    for (int i = 0; i < 200 && !second; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(net::use_awaitable);
    }
    co_return second ? "" : "second: no answer";
  };
  auto problem = run(io_, burst());
  ASSERT_TRUE(problem);
  ASSERT_EQ(*problem, "");
  EXPECT_FALSE(second->error) << second->error.message();
  EXPECT_EQ(second->body, "/second");
  ASSERT_EQ(s->requests().size(), 2u);
  EXPECT_EQ(s->requests()[1].connection, s->requests()[0].connection);
  EXPECT_EQ(s->connections(), 1u);
}

TEST_F(ClientTest, GzipRepliesAreDecodedWhileRead) {
  std::string plain(5000, 'a');
  for (std::size_t i = 0; i < plain.size(); i += 7) plain[i] = static_cast<char>('a' + i % 26);
  std::string packed = testing_support::gzip(plain);
  auto s = serve([&](const recorded_request& r, wire_channel&) {
    if (r.target == "/corrupt") {
      std::string broken = packed;
      broken[broken.size() / 2] ^= 0x55;
      return reply(200, broken, {{"Content-Encoding", "gzip"}});
    }
    if (r.target == "/listed") return reply(200, packed, {{"Content-Encoding", "gzip, identity"}});
    return reply(200, packed, {{"Content-Encoding", "GZIP"}});
  });
  outbound::client c(io_.get_executor(), outbound::lookup_profile());
  auto f = run(io_, fetch(c, get("http://" + s->authority() + "/")));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, plain);
  EXPECT_EQ(http1::find_field(f->headers, "Content-Encoding"), nullptr);
  EXPECT_EQ(http1::find_field(f->headers, "Content-Length"), nullptr);

  f = run(io_, fetch(c, get("http://" + s->authority() + "/corrupt")));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->body_error);

  f = run(io_, fetch(c, get("http://" + s->authority() + "/listed")));  // not plain gzip: left alone
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, packed);
}

TEST_F(ClientTest, ChunkedRepliesAndInterimReplies) {
  auto s = serve([](const recorded_request&, wire_channel& ch) {
    ch.send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n" +
            testing_support::chunk("hello ") + testing_support::chunk("world") + "0\r\nX-Sum: 42\r\n\r\n");
    return scripted{true};
  });
  outbound::client c(io_.get_executor(), outbound::model_profile());
  auto f = run(io_, fetch(c, get("http://" + s->authority() + "/")));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->body, "hello world");
  ASSERT_EQ(f->trailers.size(), 1u);
  EXPECT_EQ(f->trailers[0].value, "42");

  std::vector<int> interim;
  auto q = get("http://" + s->authority() + "/");
  q.on_interim = [&](int status, const outbound::fields&) -> net::awaitable<void> {
    interim.push_back(status);
    co_return;
  };
  ASSERT_TRUE(run(io_, fetch(c, q)));
  EXPECT_EQ(interim, (std::vector<int>{100, 103}));
}

TEST_F(ClientTest, ChunkFramingSplitAnywhere) {
  // The model's framing arrives in pieces of every size, with long chunk extensions.
  std::string body;
  std::string wire;
  for (int i = 0; i < 40; ++i) {
    std::string data(static_cast<std::size_t>(i * 37 % 300 + 1), static_cast<char>('a' + i % 26));
    body += data;
    char size[16];
    std::snprintf(size, sizeof size, "%zx", data.size());
    wire += std::string(size) + ";ext=" + std::string(static_cast<std::size_t>(i * 11 % 90), 'e') + "\r\n" + data + "\r\n";
  }
  wire += "0\r\nX-Sum: 1\r\n\r\n";
  auto s = serve([&](const recorded_request& r, wire_channel& ch) {
    std::size_t piece = std::stoul(r.target.substr(1));
    ch.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (std::size_t off = 0, n = 0; off < wire.size(); off += piece, ++n) {
      ch.send(std::string_view(wire).substr(off, piece));
      if (n % 40 == 0) ch.pause(1ms);  // let the pieces arrive apart
    }
    return scripted{true};
  });
  outbound::client c(io_.get_executor(), outbound::model_profile());
  // Read by waiting reads, and as the relay reads: what has arrived, then a wait for more (on
  // the connection the earlier exchanges left in the pool, too).
  for (bool as_relay : {false, true})
    for (std::size_t piece : {1u, 3u, 17u, 1000u}) {
      auto req = get("http://" + s->authority() + "/" + std::to_string(piece));
      auto f = run(io_, as_relay ? client_testing::fetch_as_relay(c, req) : fetch(c, req));
      ASSERT_TRUE(f);
      EXPECT_FALSE(f->body_error) << piece << (as_relay ? " as relay" : "");
      EXPECT_EQ(f->body, body) << piece << (as_relay ? " as relay" : "");
      ASSERT_EQ(f->trailers.size(), 1u) << piece;
    }
  EXPECT_EQ(s->connections(), 1u);
}

TEST_F(ClientTest, ARelayWaitsOutAFramingLineSplitAcrossPauses) {
  // Only the start of a chunk's size line (or of its line end) has arrived: a reader of what
  // has arrived must wait for the socket, not be told again and again that there is input.
  testing_support::loopback_tls pki;
  ASSERT_TRUE(pki.ok());
  const auto& cert = pki.cert();
  for (bool tls : {false, true}) {
    testing_support::server_options o;
    if (tls) o = {.cert_file = cert.cert_path, .key_file = cert.key_path};
    std::string error;
    auto s = stand_in_server::start(o, [](const recorded_request&, wire_channel& ch) {
      ch.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1");
      ch.pause(150ms);
      ch.send("0\r\n0123456789abcdef\r");
      ch.pause(150ms);
      ch.send("\n0\r\n\r\n");
      return scripted{true};
    }, &error);
    ASSERT_TRUE(s) << error;
    ::setenv("SSL_CERT_FILE", pki.ca_path().c_str(), 1);
    outbound::client c(io_.get_executor(), outbound::model_profile());
    ::unsetenv("SSL_CERT_FILE");
    auto url = std::string(tls ? "https://" : "http://") + s->authority() + "/";
    auto f = run(io_, client_testing::fetch_as_relay(c, get(url)));
    ASSERT_TRUE(f) << tls;
    EXPECT_FALSE(f->body_error) << tls;
    EXPECT_EQ(f->body, "hello0123456789abcdef") << tls;
    // One wait per piece still to come (a few more if the pieces arrive split): not a spin.
    EXPECT_LE(f->waits, 10u) << tls;
  }
}

// How a TLS connection's reads end: its waits keep the exchange's time limits; a body that runs
// to the end of the connection is whole only when the server closed TLS; a close_notify and a
// FIN in the segment of the last record still give the whole body, and the connection is not
// used again.
TEST_F(ClientTest, TlsKeepsTimeLimitsAndTellsAnEndFromACut) {
  testing_support::loopback_tls pki;
  ASSERT_TRUE(pki.ok());
  const auto& cert = pki.cert();
  std::string error;
  auto s = stand_in_server::start({.cert_file = cert.cert_path, .key_file = cert.key_path},
                                  [](const recorded_request& r, wire_channel& ch) {
                                    if (r.target == "/silent") {
                                      ch.pause(3s);
                                      return scripted{};
                                    }
                                    if (r.target == "/notify-with-last") {
                                      // The last record, the close_notify and the FIN in one segment.
                                      ch.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc");
                                      ch.pause(50ms);
                                      ch.end_with("def");
                                      ch.pause(1s);
                                      return scripted{};
                                    }
                                    ch.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc");
                                    ch.pause(50ms);
                                    ch.send("def");
                                    if (r.target == "/cut") ch.end_without_close_notify();
                                    return scripted{};
                                  },
                                  &error);
  ASSERT_TRUE(s) << error;
  // A listener that accepts and never answers the handshake.
  net::ip::tcp::acceptor mute(io_, {net::ip::make_address("127.0.0.1"), 0});
  net::ip::tcp::socket held(io_);
  mute.async_accept(held, [](auto) {});

  outbound::profile p = outbound::model_profile();
  p.reply_head_timeout = 400ms;
  p.tls_handshake_timeout = 300ms;
  ::setenv("SSL_CERT_FILE", pki.ca_path().c_str(), 1);
  outbound::client c(io_.get_executor(), p);
  ::unsetenv("SSL_CERT_FILE");
  std::string base = "https://" + s->authority();

  struct case_t {
    std::string url, body;
    bool fails, body_fails;
  };
  for (const case_t& k : {case_t{base + "/closed", "abcdef", false, false}, case_t{base + "/cut", "abcdef", false, true},
                          case_t{base + "/notify-with-last", "abcdef", false, false},
                          case_t{base + "/silent", "", true, false},
                          case_t{"https://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/", "", true,
                                 false}}) {
    for (bool as_relay : {false, true}) {
      auto t0 = std::chrono::steady_clock::now();
      auto f = run(io_, as_relay ? client_testing::fetch_as_relay(c, get(k.url)) : fetch(c, get(k.url)));
      ASSERT_TRUE(f) << k.url;
      EXPECT_EQ(bool(f->error), k.fails) << k.url << " " << f->error.message();
      EXPECT_EQ(bool(f->body_error), k.body_fails) << k.url << " " << f->body_error.message();
      EXPECT_EQ(f->body, k.body) << k.url;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << k.url;
      // Every connection here ended with its reply: none may wait in the pool for the next exchange.
      EXPECT_EQ(outbound::connections_open(), 0u) << k.url;
    }
  }
}

// How a plain connection's reads end, read as the relay reads and with waiting reads: a reply
// larger than a read arrives whole; a body that runs to the end of the connection ends there; a connection that ends inside the head, or inside
// a body with its last bytes, is an error at once (never a wait for bytes that cannot come); and a
// silent server meets the time limit.
TEST_F(ClientTest, PlainReadsEndAtTheCloseAndKeepTimeLimits) {
  auto s = serve([](const recorded_request& r, wire_channel& ch) {
    if (r.target == "/silent") {
      ch.pause(3s);
      return scripted{};
    }
    if (r.target == "/cut-body") {
      // The last bytes and the end of the connection arrive together, as from a model that dies.
      ch.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
      ch.pause(50ms);
      ch.send("def");
      ch.shutdown_write();
      ch.pause(1s);
      return scripted{};
    }
    if (r.target == "/big") {  // more than one read of the socket at once
      ch.send("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'x'));
      return scripted{};
    }
    if (r.target == "/fin-with-head") {  // the head, then the end of stream in the same segment
      ch.end_with("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
      ch.pause(3s);
      return scripted{};
    }
    if (r.target == "/cut-head") {
      ch.send("HTTP/1.1 200 OK\r\n");
      ch.shutdown_write();
      ch.pause(1s);
      return scripted{};
    }
    ch.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nabc");
    ch.pause(50ms);
    ch.send("def");
    return scripted{};
  });
  outbound::profile p = outbound::model_profile();
  p.reply_head_timeout = 400ms;
  outbound::client c(io_.get_executor(), p);
  const outbound::error_code cut = boost::beast::http::error::partial_message;
  struct case_t {
    std::string target;
    outbound::error_code error;
    std::string body;
    outbound::error_code body_error = {};  // an end of the stream before the body's end: partial_message
  };
  for (const case_t& k : {case_t{"/closed", {}, "abcdef"}, case_t{"/silent", boost::beast::error::timeout, ""},
                          case_t{"/cut-head", net::error::eof, ""}, case_t{"/cut-body", {}, "abcdef", cut},
                          case_t{"/big", {}, std::string(20000, 'x')}, case_t{"/fin-with-head", {}, "", cut}}) {
    for (bool as_relay : {false, true}) {
      auto t0 = std::chrono::steady_clock::now();
      const std::string& target = k.target;
      auto q = get("http://" + s->authority() + target);
      auto f = run(io_, as_relay ? client_testing::fetch_as_relay(c, q) : fetch(c, q));
      ASSERT_TRUE(f) << target;
      EXPECT_EQ(f->error, k.error) << target << " " << f->error.message();
      EXPECT_EQ(f->body_error, k.body_error) << target << " " << f->body_error.message();
      EXPECT_EQ(f->body, k.body) << target;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << target;
    }
  }
}

TEST_F(ClientTest, RedirectsAreHandedBackUnfollowed) {
  auto s = serve([](const recorded_request& r, wire_channel&) {
    if (r.target == "/bad") return reply(302, "", {{"Location", "http://h:x/"}});
    return reply(302, "moved", {{"Location", "/a b"}});
  });
  outbound::client c(io_.get_executor(), outbound::lookup_profile());
  auto f = run(io_, fetch(c, get("http://" + s->authority() + "/"), 0));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 302);
  f = run(io_, fetch(c, get("http://" + s->authority() + "/bad"), 0));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->error);  // a location that cannot be parsed fails the exchange
  EXPECT_EQ(s->requests().size(), 2u);
}

TEST_F(ClientTest, TotalDeadlineCoversTheBody) {
  auto s = serve([](const recorded_request&, wire_channel& ch) {
    ch.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    for (int i = 0; i < 10 && ch.pause(200ms); ++i) ch.send("x");
    return scripted{};
  });
  outbound::profile p = outbound::lookup_profile();
  p.total_timeout = 500ms;
  outbound::client c(io_.get_executor(), p);
  auto t0 = std::chrono::steady_clock::now();
  auto f = run(io_, fetch(c, get("http://" + s->authority() + "/")));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->status, 200);
  EXPECT_TRUE(f->body_error);
  EXPECT_LT(f->body.size(), 10u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

TEST_F(ClientTest, ReplyHeadLimitButNoBodyLimit) {
  auto s = serve([](const recorded_request& r, wire_channel& ch) {
    if (r.target == "/silent") {
      ch.pause(3s);
      return scripted{};
    }
    ch.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 6 && ch.pause(150ms); ++i) ch.send(testing_support::chunk("tick"));
    ch.send("0\r\n\r\n");
    return scripted{true};
  });
  outbound::profile p = outbound::model_profile();
  p.reply_head_timeout = 400ms;
  outbound::client c(io_.get_executor(), p);
  auto t0 = std::chrono::steady_clock::now();
  auto f = run(io_, fetch(c, get("http://" + s->authority() + "/silent")));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->error);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  f = run(io_, fetch(c, get("http://" + s->authority() + "/stream")));  // 900 ms of body is fine
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->body_error);
  EXPECT_EQ(f->body, "ticktickticktickticktick");
}

TEST_F(ClientTest, ShippedProfiles) {
  auto a = outbound::lookup_profile(), b = outbound::model_profile();
  EXPECT_EQ(a.total_timeout, std::optional<std::chrono::milliseconds>(10s));
  EXPECT_FALSE(a.reply_head_timeout);
  EXPECT_TRUE(a.use_proxies);
  EXPECT_EQ(b.reply_head_timeout, std::optional<std::chrono::milliseconds>(120s));
  EXPECT_FALSE(b.total_timeout);
  EXPECT_FALSE(b.use_proxies);
  EXPECT_TRUE(b.user_agent.empty());
  for (const auto& p : {a, b}) {
    EXPECT_EQ(p.connect_timeout, 30s);
    EXPECT_EQ(p.keepalive_idle, 30s);
    EXPECT_EQ(p.tls_handshake_timeout, 10s);
    EXPECT_EQ(p.max_idle_total, 100u);
    EXPECT_EQ(p.max_idle_per_host, 2u);
    EXPECT_EQ(p.idle_timeout, 90s);
    EXPECT_EQ(p.max_reply_head, 10u * 1024 * 1024);
  }
}

TEST_F(ClientTest, CancellationAbandonsTheExchange) {
  auto s = serve([](const recorded_request&, wire_channel& ch) {
    ch.pause(5s);
    return scripted{};
  });
  outbound::client c(io_.get_executor(), outbound::model_profile());
  net::cancellation_signal gone;
  bool fired = false;
  net::steady_timer t(io_, 300ms);
  t.async_wait([&](auto) {
    fired = true;
    gone.emit(net::cancellation_type::terminal);
  });
  auto t0 = std::chrono::steady_clock::now();
  auto f = run(io_, fetch(c, get("http://" + s->authority() + "/"), SIZE_MAX, {gone.slot(), &fired}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->error, net::error::operation_aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// A reply that ends at its head hands its connection back to the pool at once. The browser
// leaving while that reply is still held must not reach the connection: by then it may carry the
// next exchange.
TEST_F(ClientTest, ACancellationAfterABodilessReplyLeavesItsConnectionAlone) {
  std::atomic<int> seen{0};
  auto s = serve([&](const recorded_request&, wire_channel& ch) {
    if (seen++ == 0) return reply(204, "");
    ch.pause(300ms);
    return reply(200, "second");
  });
  outbound::client c(io_.get_executor(), outbound::lookup_profile());
  const std::string url = "http://" + s->authority() + "/";
  net::cancellation_signal gone;
  bool fired = false;
  auto exchanges = [&]() -> net::awaitable<fetched> {
    outbound::request first_request = get(url);
    outbound::cancel_binding cancel{gone.slot(), &fired};
    outbound::exchange_result first = co_await c.send(first_request, cancel);
    EXPECT_TRUE(first);
    net::steady_timer leave(io_, 100ms);
    leave.async_wait([&](auto) {
      fired = true;
      gone.emit(net::cancellation_type::terminal);
    });
    outbound::request second_request = get(url);
    fetched second = co_await fetch(c, second_request);
    co_return second;
  };
  auto f = run(io_, exchanges());
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->error) << f->error.message();
  EXPECT_EQ(f->body, "second");
  EXPECT_EQ(s->connections(), 1u);
}

TEST_F(ClientTest, ProxiesFromTheEnvironment) {
  // The stand-in plays the proxy: it records the absolute-form request line and answers itself.
  auto proxy = serve([](const recorded_request&, wire_channel&) { return reply(200, "via proxy"); });
  std::map<std::string, std::string> env{{"HTTP_PROXY", "http://u:pw@" + proxy->authority()}, {"NO_PROXY", "direct.test"}};
  auto config = outbound::proxy_config::from([&](std::string_view n) {
    auto it = env.find(std::string(n));
    return it == env.end() ? std::string() : it->second;
  });
  outbound::client c(io_.get_executor(), outbound::lookup_profile(), &config);
  auto f = run(io_, fetch(c, get("http://settings.test/x?y=1")));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, "via proxy");
  ASSERT_EQ(proxy->requests().size(), 1u);
  EXPECT_EQ(proxy->requests()[0].raw_head.substr(0, proxy->requests()[0].raw_head.find("\r\n")),
            "GET http://settings.test/x?y=1 HTTP/1.1");
  EXPECT_EQ(proxy->requests()[0].header("Proxy-Authorization"), "Basic dTpwdw==");
  EXPECT_EQ(proxy->requests()[0].header("Host"), "settings.test");

  // Loopback always goes direct.
  auto direct = serve([](const recorded_request&, wire_channel&) { return reply(200, "direct"); });
  f = run(io_, fetch(c, get("http://" + direct->authority() + "/")));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, "direct");
  EXPECT_EQ(proxy->requests().size(), 1u);
}

}  // namespace
