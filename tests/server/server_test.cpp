#include "server/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/asio_errors.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/raw_client.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing_support::raw_connection;

// Routes: /echo reads the whole body and reports it; /stream streams a chunked reply with a
// trailer; anything else is refused without reading the body.
class script_handler : public httpd::handler {
 public:
  net::awaitable<void> ServeHTTP(httpd::reply& w, httpd::request& r) override {
    if (r.path() == "/echo") {
      std::string body;
      std::array<char, 1000> buf;  // GCC 12 cannot keep a plain array in a coroutine frame
      for (;;) {
        auto [ec, n] = co_await r.read_body(buf.data(), buf.size());
        if (ec) {
          co_await w.send(400, "body error");
          co_return;
        }
        if (n == 0) break;
        body.append(buf.data(), n);
      }
      co_await w.send(200, "query=" + r.query() + ";bytes=" + std::to_string(body.size()) + ";body=" +
                               body.substr(0, 64));
    } else if (r.path() == "/stream") {
      w.set("Trailer", "X-Sum");
      co_await w.send_head(200);
      co_await w.write("abc", 3);
      co_await w.write("de", 2);
      httpd::fields trailers(1);
      trailers[0].name = "X-Sum";
      trailers[0].value = "5";
      co_await w.finish(trailers);
    } else if (r.path() == "/declared") {
      // Streams "abc" under the Content-Length the query names.
      w.set("Content-Length", r.query());
      co_await w.send_head(200);
      co_await w.write("abc", 3);
      co_await w.finish();
    } else if (r.path().starts_with("/held")) {
      // The head is held for the first body bytes; however the reply ends, it must go out.
      if (r.path() != "/held-chunked") w.set("Content-Length", r.path() == "/held-empty" ? "0" : "3");
      co_await w.send_head(200, true);
      if (r.path() == "/held-abort") {
        w.abort();
        co_return;
      }
      if (r.path() != "/held-empty") co_await w.write("abc", 3);
      co_await w.finish();
    } else if (r.path() == "/flood") {
      // Writes until a write fails: with a client that reads nothing, the send limit ends it.
      co_await w.send_head(200);
      std::string piece(64 * 1024, 'f');
      while (!co_await w.write(piece.data(), piece.size())) {
      }
      flood_ended = true;
    } else {
      w.set("Content-Type", "text/plain");
      co_await w.send(403, "refused");
    }
  }
  std::atomic<bool> flood_ended{false};
};

class ServerTest : public ::testing::Test {
 protected:
  void start(httpd::limits lim = {}) { ASSERT_TRUE(server_.start(handler_, lim)) << server_.error(); }
  void TearDown() override { server_.stop(); }
  std::unique_ptr<raw_connection> connect() { return std::make_unique<raw_connection>("127.0.0.1", server_.port()); }

  script_handler handler_;
  testing_support::loopback_server server_;
};

httpd::limits short_limits() {
  httpd::limits lim;
  lim.header_timeout = 300ms;
  return lim;
}

TEST(ServerLimits, ShippedValues) {
  httpd::limits lim;
  EXPECT_EQ(lim.header_timeout, 10s);
  EXPECT_EQ(lim.max_head_bytes, 1048576u + 4096u);
  EXPECT_EQ(lim.unread_body_limit, 262144u);
  EXPECT_EQ(lim.accept_retry_first, 5ms);
  EXPECT_EQ(lim.accept_retry_max, 1s);
  EXPECT_EQ(lim.body_timeout, 60s);
  EXPECT_EQ(lim.send_timeout, 60s);
  EXPECT_EQ(lim.discard_idle, 5s);
  EXPECT_EQ(lim.discard_total, 30s);
}

TEST_F(ServerTest, RefusedHeadsGetTheirStatusAndClose) {
  start();
  const std::pair<std::string, int> cases[] = {
      {"GET / HTTP/1.1 \r\nHost: a\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nExpect: foo\r\nContent-Length: 3\r\n\r\nabc", 417},
  };
  for (const auto& [req, status] : cases) {
    auto c = connect();
    ASSERT_TRUE(c->send(req));
    auto r = c->read_reply();
    ASSERT_TRUE(r) << req;
    EXPECT_EQ(r->status(), status) << req;
    EXPECT_EQ(r->header("Connection"), "close") << req;
    EXPECT_TRUE(r->header("Date")) << req;
    EXPECT_TRUE(c->closed_within(2s)) << req;
  }
}

TEST_F(ServerTest, RepliesCarryDateAndLengthButNoServer) {
  start();
  auto c = connect();
  ASSERT_TRUE(c->send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = c->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.substr(0, 24), "HTTP/1.1 403 Forbidden\r\n");
  EXPECT_EQ(r->header("Content-Length"), "7");
  EXPECT_TRUE(r->header("Date"));
  EXPECT_FALSE(r->header("Server"));
  EXPECT_FALSE(r->header("Connection"));
  EXPECT_EQ(r->body, "refused");
}

TEST_F(ServerTest, OptionsStarIsAnsweredByTheLayer) {
  start();
  auto c = connect();
  ASSERT_TRUE(c->send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = c->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->header("Content-Length"), "0");
  EXPECT_EQ(r->body, "");
  auto next = c->read_reply();  // the connection stays usable
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status(), 403);
}

TEST_F(ServerTest, HeadSizeLimit) {
  httpd::limits lim;
  lim.max_head_bytes = 1024;
  start(lim);
  auto head_of = [](std::size_t total) {
    std::string start = "GET /x HTTP/1.1\r\nHost: a\r\nX-Pad: ";
    return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
  };
  auto c = connect();
  ASSERT_TRUE(c->send(head_of(1024)));
  auto r = c->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 403);

  auto big = connect();
  ASSERT_TRUE(big->send(head_of(1025)));
  r = big->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 431);
  EXPECT_TRUE(big->closed_within(2s));
}

TEST_F(ServerTest, HeadDeadlineOnAFreshConnection) {
  start(short_limits());
  auto c = connect();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->send("GET /x HTTP/1.1\r\nHost"));
  EXPECT_TRUE(c->closed_within(3s));  // closed, and not a byte written
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
}

TEST_F(ServerTest, HeadDeadlineOnAKeptConnectionStartsWithTheNextRequest) {
  start(short_limits());
  auto c = connect();
  ASSERT_TRUE(c->send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(c->read_reply());
  std::this_thread::sleep_for(600ms);  // idle longer than the limit: no effect
  ASSERT_TRUE(c->send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(c->read_reply());

  std::this_thread::sleep_for(600ms);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->send("GET /x HT"));
  EXPECT_TRUE(c->closed_within(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
}

TEST_F(ServerTest, FewerThanFourBytesOfTheNextRequestAreNeverTimedOut) {
  start(short_limits());
  auto c = connect();
  ASSERT_TRUE(c->send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(c->read_reply());
  ASSERT_TRUE(c->send("GE"));
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(c->send("T /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = c->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 403);
}

TEST_F(ServerTest, ContinueIsSentOnlyWhenTheBodyIsRead) {
  start();
  auto c = connect();
  ASSERT_TRUE(c->send("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(c->read_some(2s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c->send("hello"));
  auto r = c->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "query=;bytes=5;body=hello");

  auto refused = connect();
  ASSERT_TRUE(refused->send("POST /no HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  r = refused->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 403 Forbidden");  // no interim reply before it
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(refused->closed_within(2s));
}

std::string chunked(std::size_t total) {
  std::string out;
  for (std::size_t left = total; left > 0;) {
    std::size_t n = std::min<std::size_t>(left, 10000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + std::string(n, 'b') + "\r\n";
    left -= n;
  }
  return out + "0\r\n\r\n";
}

TEST_F(ServerTest, UnreadBodyKeepsOrClosesTheConnection) {
  start();
  struct case_t {
    std::string name, framing, body;
    bool kept;
  };
  const case_t cases[] = {
      {"declared 262144, nothing sent", "Content-Length: 262144\r\n", "", false},
      {"declared 300000, nothing sent", "Content-Length: 300000\r\n", "", false},
      {"declared 262143, all sent", "Content-Length: 262143\r\n", std::string(262143, 'b'), true},
      {"chunked 200 KiB", "Transfer-Encoding: chunked\r\n", chunked(200 * 1024), true},
      {"chunked 300 KiB", "Transfer-Encoding: chunked\r\n", chunked(300 * 1024), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = connect();
    ASSERT_TRUE(c->send("POST /refuse HTTP/1.1\r\nHost: a\r\n" + tc.framing + "\r\n" + tc.body));
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 403);
    EXPECT_EQ(r->header("Connection").has_value(), !tc.kept);
    if (tc.kept) {
      ASSERT_TRUE(c->send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
      auto again = c->read_reply();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status(), 403);
    } else {
      c->shutdown_write();
      EXPECT_TRUE(c->closed_within(3s));
    }
  }
}

// Bodies left unread are drained side by side through scratch every connection writes into: a
// framing line one drain waits to complete must not be lost to another's bytes.
TEST_F(ServerTest, UnreadChunkedBodiesDrainSideBySide) {
  start();
  std::unique_ptr<raw_connection> clients[] = {connect(), connect()};
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(clients[i]->send("POST /refuse HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "3\r\nabc\r\n" + std::to_string(i + 1)));
    std::this_thread::sleep_for(100ms);  // each drain waits with the start of a size line
  }
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clients[i]->send("\r\n" + std::string(i + 1, 'x') + "\r\n0\r\n\r\n"));
    auto r = clients[i]->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 403);
    EXPECT_FALSE(r->header("Connection")) << "the body was not drained whole";
  }
}

// A client that falls silent, or only trickles, holds nothing for ever: a body that stops
// coming fails the handler's read, one left unread before a refusal is given up (the refusal then
// closes the connection), and a reply nobody reads fails the handler's write.
TEST_F(ServerTest, SilentClientsAreNotWaitedForForEver) {
  httpd::limits lim;
  lim.body_timeout = 300ms;
  lim.send_timeout = 300ms;
  lim.discard_idle = 300ms;
  lim.discard_total = 800ms;
  start(lim);

  auto stalled = connect();
  ASSERT_TRUE(stalled->send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
  auto r = stalled->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "body error");
  EXPECT_EQ(r->header("Connection"), "close");

  auto unsent = connect();
  ASSERT_TRUE(unsent->send("POST /refuse HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n"));
  r = unsent->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 403);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(unsent->closed_within(3s));

  // A byte every 100 ms never lets the idle limit pass; the total one still does.
  auto trickle = connect();
  ASSERT_TRUE(trickle->send("POST /refuse HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n"));
  std::atomic<bool> answered{false};
  std::thread dripping([&] {
    for (int i = 0; i < 40 && !answered; ++i) {
      std::this_thread::sleep_for(100ms);
      if (!trickle->send("x")) break;
    }
  });
  r = trickle->read_reply();
  answered = true;
  dripping.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "close");

  auto deaf = connect();
  ASSERT_TRUE(deaf->send("GET /flood HTTP/1.1\r\nHost: a\r\n\r\n"));
  for (int i = 0; i < 50 && !handler_.flood_ended; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(handler_.flood_ended) << "a write nobody reads still waits";
}

TEST_F(ServerTest, RequestBodiesArriveWhole) {
  start();
  auto c = connect();
  // A chunked body, then a POST followed by a stray CR LF and a pipelined request.
  ASSERT_TRUE(c->send("POST /echo?a=1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-T: 1\r\n\r\n"
                      "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz\r\n"
                      "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r1 = c->read_reply(), r2 = c->read_reply(), r3 = c->read_reply();
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->body, "query=a=1;bytes=5;body=abcde");
  EXPECT_EQ(r2->body, "query=;bytes=3;body=xyz");
  EXPECT_EQ(r3->body, "query=;bytes=0;body=");

  auto bad = connect();
  ASSERT_TRUE(bad->send("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
  auto r = bad->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 400);
  EXPECT_EQ(r->header("Connection"), "close");
}

TEST_F(ServerTest, Http10ConnectionsCloseUnlessKeptAlive) {
  start();
  auto c = connect();
  ASSERT_TRUE(c->send("GET /x HTTP/1.0\r\n\r\n"));
  auto r = c->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.0 403 Forbidden");
  EXPECT_FALSE(r->header("Connection"));
  EXPECT_TRUE(c->closed_within(2s));

  auto kept = connect();
  ASSERT_TRUE(kept->send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  r = kept->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "keep-alive");
  ASSERT_TRUE(kept->send("GET /x HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(kept->read_reply());
}

TEST_F(ServerTest, HeadRequestsGetHeadersOnly) {
  start();
  auto c = connect();
  ASSERT_TRUE(c->send("HEAD /x HTTP/1.1\r\nHost: a\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = c->read_reply(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Length"), "7");
  auto next = c->read_reply();  // would be garbled if the HEAD reply had carried a body
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "refused");
}

// A handler's Content-Length frames its streamed reply only when it is one; anything else is
// dropped and the body is chunked.
TEST_F(ServerTest, AStreamedReplyIsFramedByItsLengthOnlyWhenItIsOne) {
  start();
  const std::pair<std::string, bool> cases[] = {
      {"3", true}, {"003", true}, {"", false}, {"x", false}, {"-3", false}, {"+3", false},
      {"9223372036854775808", false}, {"99999999999999999999", false},
  };
  for (const auto& [declared, length] : cases) {
    SCOPED_TRACE(declared);
    auto c = connect();
    ASSERT_TRUE(c->send("GET /declared?" + declared + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "abc");
    EXPECT_EQ(r->header("Content-Length"), length ? std::optional<std::string>(declared) : std::nullopt);
    EXPECT_EQ(r->header("Transfer-Encoding").has_value(), !length);
  }
}

TEST_F(ServerTest, StreamedRepliesAreChunkedWithTrailers) {
  start();
  auto c = connect();
  ASSERT_TRUE(c->send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = c->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->header("Trailer"), "X-Sum");
  EXPECT_EQ(r->body, "abcde");
  EXPECT_EQ(r->trailers, "X-Sum: 5\r\n");

  auto old = connect();
  ASSERT_TRUE(old->send("GET /stream HTTP/1.0\r\n\r\n"));
  std::string raw = old->read_until_close();
  EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(raw.substr(raw.size() - 9), "\r\n\r\nabcde");
}

}  // namespace

namespace {

TEST_F(ServerTest, AHeadHeldForTheBodyAlwaysGoesOut) {
  start();
  struct case_t {
    std::string path;
    std::string body;
  };
  for (const case_t& c : {case_t{"/held", "abc"}, case_t{"/held-chunked", "abc"}, case_t{"/held-empty", ""}}) {
    SCOPED_TRACE(c.path);
    auto conn = connect();
    ASSERT_TRUE(conn->send("GET " + c.path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r = conn->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->body, c.body);
  }
  // Given up before any body: the client still sees the head, then the end of the connection.
  auto cut = connect();
  ASSERT_TRUE(cut->send("GET /held-abort HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string got = cut->read_until_close();
  ASSERT_GE(got.size(), 17u) << "the held head was lost";
  EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(got.find("Content-Length: 3\r\n"), std::string::npos);
  EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n") << "no body bytes follow the head";
}

}  // namespace

// A stop begun by the first request while more connections wait, their requests sent, on a
// listener that outlives the server (as one a service manager holds across a restart). Whatever
// moment each was accepted at, none is dropped: the server answers those it accepted, and the
// rest are still in the backlog, whole, for the next process (here, the test).
TEST(ServerStop, NoConnectionIsDroppedWhenTheListenerLivesOn) {
  net::io_context io{1};
  httpd::error_code ec;
  auto acceptor = httpd::open_listener(io, {net::ip::address_v4::loopback(), 0}, ec);
  ASSERT_TRUE(acceptor) << ec.message();
  auto port = acceptor->local_endpoint().port();
  int held = ::dup(acceptor->native_handle());  // the service manager's reference
  ASSERT_GE(held, 0);

  struct stopping_handler : httpd::handler {
    httpd::server* server = nullptr;
    net::awaitable<void> ServeHTTP(httpd::reply& w, httpd::request&) override {
      server->stop();
      co_await w.send(200, "this process");
    }
  } handler;
  httpd::server server(*acceptor, handler, {});
  handler.server = &server;

  std::vector<std::unique_ptr<raw_connection>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<raw_connection>("127.0.0.1", port));
    ASSERT_TRUE(clients.back()->send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  std::optional<httpd::error_code> result;
  net::co_spawn(io, server.run(), [&](std::exception_ptr, httpd::error_code e) {
    result = e;
    io.stop();  // the loop of the I/O unit keeps the context busy for ever
  });
  io.run_for(10s);  // run() ends once every connection it accepted has
  ASSERT_EQ(result, httpd::error_code{});

  // The next process: whatever is left in the backlog must be intact.
  std::size_t left = 0;
  ::fcntl(held, F_SETFL, O_NONBLOCK);
  for (int next; (next = ::accept(held, nullptr, nullptr)) >= 0; ++left) {
    std::string request;
    char buf[256];
    for (ssize_t n; request.find("\r\n\r\n") == std::string::npos && (n = ::recv(next, buf, sizeof buf, 0)) > 0;)
      request.append(buf, static_cast<std::size_t>(n));
    EXPECT_TRUE(request.starts_with("GET /")) << request;
    std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nnext process";
    EXPECT_EQ(::send(next, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
    ::close(next);
  }
  ::close(held);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = clients[i]->read_reply();
    ASSERT_TRUE(r) << "the connection was dropped at the stop";
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->header("Connection"), "close");
  }
  EXPECT_LT(left, clients.size()) << "the first request was served";
}

// A stop gives requests in flight the drain time; a reply still running then is cut short, not
// finished, and the server's run ends.
TEST(ServerStop, AReplyLongerThanTheDrainIsCutShort) {
  net::io_context io{1};
  httpd::error_code ec;
  auto acceptor = httpd::open_listener(io, {net::ip::address_v4::loopback(), 0}, ec);
  ASSERT_TRUE(acceptor) << ec.message();
  struct endless_handler : httpd::handler {
    httpd::server* server = nullptr;
    net::awaitable<void> ServeHTTP(httpd::reply& w, httpd::request&) override {
      server->stop();
      if (co_await w.send_head(200)) co_return;
      net::steady_timer pace(co_await net::this_coro::executor);
      for (int i = 0; i < 100; ++i) {  // 5 s at most
        if (co_await w.write("tick", 4)) co_return;
        pace.expires_after(50ms);
        co_await pace.async_wait(asio_errors::nothrow);
      }
      co_await w.finish();
    }
  } handler;
  httpd::limits lim;
  lim.drain = 300ms;
  httpd::server server(*acceptor, handler, lim);
  handler.server = &server;
  raw_connection c("127.0.0.1", acceptor->local_endpoint().port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));

  std::optional<httpd::error_code> result;
  net::co_spawn(io, server.run(), [&](std::exception_ptr, httpd::error_code e) {
    result = e;
    io.stop();  // the loop of the I/O unit keeps the context busy for ever
  });
  auto t0 = std::chrono::steady_clock::now();
  io.run_for(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_EQ(result, httpd::error_code{});
  std::string raw = c.read_until_close();
  EXPECT_NE(raw.find("tick"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos) << "finished instead of cut short: " << raw;
}
