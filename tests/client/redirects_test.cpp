// Following redirects, against stand-in servers on loopback addresses.
#include "client/redirects.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "tests/support/stand_in_server.hpp"
#include "tests/support/test_pki.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using testing_support::header_field;
using testing_support::recorded_request;
using testing_support::stand_in_reply;
using testing_support::stand_in_server;
using testing_support::wire_channel;

// What one exchange came to. status stays 0 when sending fails, which is how
// RedirectsThatEndTheChain tells a failure from a redirect that was handed back.
struct outcome {
  int status = 0;
  outbound::error_code error;
  std::string body;
};

// The request and rules are taken by value so they live in the coroutine's frame across
// suspensions. The client is only referenced and has to outlive the coroutine.
net::awaitable<outcome> follow(outbound::client& c, outbound::request req, outbound::redirect_rules rules) {
  outcome o;
  auto r = co_await outbound::send_following(c, std::move(req), std::move(rules));
  o.error = r.error;
  if (!r) co_return o;
  o.status = r.response->status();
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await r.response->read_some(buf, sizeof buf);
    // A read error ends the loop just as the end of the body does and is not stored in o.error, so
    // a body cut short shows up only when a test compares the text.
    if (ec || n == 0) break;
    o.body.append(buf, n);
  }
  co_return o;
}

class Redirects : public ::testing::Test {
 protected:
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. When the start
  // fails, the failure is recorded and the null pointer is still returned.
  std::unique_ptr<stand_in_server> serve(testing_support::request_handler h, testing_support::server_options o = {}) {
    std::string error;
    auto s = stand_in_server::start(std::move(o), std::move(h), &error);
    EXPECT_TRUE(s) << error;
    return s;
  }
  // Drives one exchange to its end on the test's own thread. The result is nullopt when the
  // coroutine threw or the 20 seconds ran out, so callers assert on it before reading the outcome.
  std::optional<outcome> run(outbound::request req, outbound::redirect_rules rules = {}) {
    std::optional<outcome> out;
    net::co_spawn(io, follow(client, std::move(req), std::move(rules)), [&](std::exception_ptr e, outcome o) {
      if (!e) out = std::move(o);
      io.stop();
    });
    // The handler's io.stop() leaves the context stopped. Without this restart, a second run() in
    // the same test would return at once with nothing.
    io.restart();
    io.run_for(20s);
    return out;
  }
  // A redirect carries a body of its own, so a test that compares the final body also shows that
  // no text from an earlier hop got mixed in.
  static stand_in_reply moved(int status, std::string location) {
    stand_in_reply r;
    r.status = status;
    r.body = "moved";
    r.headers.push_back(header_field{"Location", std::move(location)});
    return r;
  }
  static stand_in_reply ok(std::string body) {
    stand_in_reply r;
    r.body = std::move(body);
    return r;
  }
  static outbound::request get(const std::string& url) {
    outbound::request q;
    q.url = url;
    return q;
  }

  // Declared before the client, which is built on its executor. Members are destroyed in reverse
  // order, so the client goes first.
  net::io_context io{1};
  outbound::client client{io.get_executor(), outbound::model_profile()};
};

TEST_F(Redirects, CredentialsStopAtAnotherHostAndEveryHopNamesTheLast) {
  std::uint16_t firstPort = 0;  // known once the first server listens, before any request
  // Reads firstPort through the reference when called, not when created. That lets the other
  // server start first although it has to point back at a port not yet known.
  auto back = [&firstPort](const std::string& path) { return "http://127.0.0.1:" + std::to_string(firstPort) + path; };
  auto other = serve([&](const recorded_request& r, wire_channel&) {
    return r.target == "/four" ? moved(301, back("/five")) : ok("unexpected");
  }, {.address = "127.0.0.2"});
  std::string otherAt = other->authority();
  auto first = serve([&, otherAt](const recorded_request& r, wire_channel&) {
    // A relative reference, resolved against /start to /two?a=1. The fragment must not reach the
    // server: the next line matches the target without it.
    if (r.target == "/start") return moved(302, "two?a=1#f");
    // No scheme, only a host and port: the scheme has to come from the current URL.
    if (r.target == "/two?a=1") return moved(307, "//127.0.0.1:" + std::to_string(firstPort) + "/three");
    if (r.target == "/three") return moved(308, "http://" + otherAt + "/four");
    return r.target == "/five" ? ok("done") : ok("unexpected");
  });
  firstPort = first->port();
  std::string base = "http://" + first->authority();
  outbound::request q = get(base + "/start");
  // X-Kept is the control: an ordinary field that has to survive the hops on which the two
  // credentials are dropped.
  q.headers = {{"Authorization", "Bearer k1"}, {"Cookie", "c=1"}, {"X-Kept", "y"}};
  auto o = run(q);
  ASSERT_TRUE(o);
  ASSERT_FALSE(o->error) << o->error.message();
  EXPECT_EQ(o->status, 200);
  EXPECT_EQ(o->body, "done");

  auto seen = first->requests();
  auto there = other->requests();
  ASSERT_EQ(seen.size(), 4u);
  ASSERT_EQ(there.size(), 1u);
  // What one recorded request should carry. r refers into seen or there, so both vectors must
  // outlive the table.
  struct hop {
    const recorded_request& r;
    bool credentials;
    std::optional<std::string> referer;
  };
  // Rows follow the order of the chain, not of the servers, so the request to the other host
  // stands between seen[2] and seen[3]. Each Referer is the full URL of the hop before.
  const hop hops[] = {
      {seen[0], true, std::nullopt},
      {seen[1], true, base + "/start"},
      {seen[2], true, base + "/two?a=1"},          // same host, same port
      {there[0], false, base + "/three"},         // another host: credentials dropped ...
      {seen[3], false, "http://" + otherAt + "/four"},  // ... for good, even back at the first
  };
  for (const auto& h : hops) {
    SCOPED_TRACE(h.r.target);
    EXPECT_EQ(h.r.header("Authorization").has_value(), h.credentials);
    EXPECT_EQ(h.r.header("Cookie").has_value(), h.credentials);
    EXPECT_EQ(h.r.header("X-Kept"), "y");
    // Compares two optionals, so nullopt demands that the field is absent, not merely empty.
    EXPECT_EQ(h.r.header("Referer"), h.referer);
  }
}

TEST_F(Redirects, SeeOtherBecomesGetWhileTemporaryRepeatsTheBody) {
  auto s = serve([](const recorded_request& r, wire_channel&) {
    if (r.target == "/303") return moved(303, "/after303");
    if (r.target == "/307") return moved(307, "/after307");
    // Echoes what arrived: "GET " with nothing after the space means that the method changed and
    // the body was dropped.
    return ok(r.method + " " + r.body);
  });
  for (auto [path, want] : {std::pair{"/303", "GET "}, std::pair{"/307", "POST payload"}}) {
    outbound::request q = get("http://" + s->authority() + path);
    q.method = "POST";
    q.body = "payload";
    q.headers = {{"Content-Type", "text/plain"}};
    auto o = run(q);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->body, want) << path;
  }
  auto seen = s->requests();
  // Two requests per path: seen[0] and seen[1] belong to /303, seen[2] and seen[3] to /307. The
  // fields describing the body must go when the body goes and stay when it is repeated.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[1].header("Content-Type"));
  EXPECT_FALSE(seen[1].header("Content-Length"));
  EXPECT_EQ(seen[3].header("Content-Type"), "text/plain");
}

TEST_F(Redirects, TheTenthRedirectFailsTheExchange) {
  // Each target is one character longer than the last, so no URL repeats and the chain can only be
  // ended by counting.
  auto loop = serve([](const recorded_request& r, wire_channel&) { return moved(302, r.target + "x"); });
  auto o = run(get("http://" + loop->authority() + "/"));
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->error);
  // The first request plus nine followed redirects. The tenth 302 is received but not followed.
  EXPECT_EQ(loop->requests().size(), 10u);

  // Nine are fine.
  auto nine = serve([](const recorded_request& r, wire_channel&) {
    // The first target "/" has length 1, so lengths 1 to 9 give nine redirects and the tenth
    // request, of length 10, gets the final reply.
    return r.target.size() < 10 ? moved(302, r.target + "x") : ok("end");
  });
  o = run(get("http://" + nine->authority() + "/"));
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->error);
  EXPECT_EQ(o->body, "end");
  EXPECT_EQ(nine->requests().size(), 10u);
}

// An empty or missing Location makes the redirect itself the final reply, with its status and no
// error. A Location that cannot be parsed, here for its port "x", fails the exchange.
TEST_F(Redirects, RedirectsThatEndTheChain) {
  auto s = serve([](const recorded_request& r, wire_channel&) {
    if (r.target == "/empty") return moved(302, "");
    if (r.target == "/bad") return moved(302, "http://h:x/");
    stand_in_reply none;
    none.status = 301;
    return none;
  });
  struct end_case {
    std::string path;
    int status;  // 0: the exchange fails
  };
  for (const end_case& c : {end_case{"/empty", 302}, end_case{"/none", 301}, end_case{"/bad", 0}}) {
    auto o = run(get("http://" + s->authority() + c.path));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->status, c.status) << c.path;
    EXPECT_EQ(o->error.failed(), c.status == 0) << c.path;
  }
  // One request per case: none of the three led to another hop.
  EXPECT_EQ(s->requests().size(), 3u);
}

TEST_F(Redirects, ARefusedHopIsNeverContacted) {
  auto refused = serve([](const recorded_request&, wire_channel&) { return ok("reached"); }, {.address = "127.0.0.2"});
  std::string refusedAt = refused->authority();
  auto s = serve([refusedAt](const recorded_request&, wire_channel&) { return moved(302, "http://" + refusedAt + "/"); });
  outbound::redirect_rules rules;
  // The starting address passes the rule as well, so the result does not depend on whether the
  // rule is also asked about the first URL.
  rules.allow = [](const weburl::parsed_url& u) { return u.hostname == "127.0.0.1"; };
  auto o = run(get("http://" + s->authority() + "/"), rules);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->error);
  EXPECT_EQ(s->requests().size(), 1u);
  // Counts connections rather than requests: the refusal has to come before the client even
  // connects.
  EXPECT_EQ(refused->connections(), 0u);
}

TEST_F(Redirects, OneDeadlineCoversEveryHop) {
  auto s = serve([](const recorded_request& r, wire_channel& ch) -> testing_support::handler_result {
    // Replies leave about 300 ms apart, so within the one second requests can start at roughly 0,
    // 300, 600 and 900 ms, at most four. With a fresh second for each hop no wait would expire,
    // and the chain would run on to the redirect limit.
    ch.pause(300ms);
    return moved(302, r.target + "x");
  });
  outbound::request q = get("http://" + s->authority() + "/");
  q.deadline = std::chrono::steady_clock::now() + 1s;
  auto o = run(q);
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->error);
  EXPECT_LE(s->requests().size(), 4u);
}

TEST_F(Redirects, NoRefererFromHttpsToHttp) {
  testing_support::loopback_tls pki;
  ASSERT_TRUE(pki.ok());
  const auto& cert = pki.cert();
  ::setenv("SSL_CERT_FILE", pki.ca_path().c_str(), 1);
  // Built while SSL_CERT_FILE names the test CA. The fixture's own client was constructed before
  // that, so it cannot stand in for this one.
  outbound::client tlsClient(io.get_executor(), outbound::model_profile());
  ::unsetenv("SSL_CERT_FILE");

  auto plain = serve([](const recorded_request&, wire_channel&) { return ok("plain"); });
  std::string plainAt = plain->authority();
  // Two hops: https to https first, to show that a Referer is normally sent, then https to plain
  // http, where it must be missing.
  auto secure = serve([plainAt](const recorded_request& r, wire_channel&) {
    return r.target == "/" ? moved(302, "/again") : moved(302, "http://" + plainAt + "/");
  }, {.cert_file = cert.cert_path, .key_file = cert.key_path});
  std::optional<outcome> o;
  // Spawned by hand because run() uses the fixture's client. No restart is needed, as the context
  // has not run yet in this test. An exception leaves a default outcome, which the body check then
  // catches.
  net::co_spawn(io, follow(tlsClient, get("https://" + secure->authority() + "/"), {}), [&](std::exception_ptr, outcome r) {
    o = std::move(r);
    io.stop();
  });
  io.run_for(20s);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->body, "plain") << o->error.message();
  ASSERT_EQ(secure->requests().size(), 2u);
  EXPECT_EQ(secure->requests()[1].header("Referer"), "https://" + secure->authority() + "/");
  ASSERT_EQ(plain->requests().size(), 1u);
  EXPECT_FALSE(plain->requests()[0].header("Referer"));
}

}  // namespace
