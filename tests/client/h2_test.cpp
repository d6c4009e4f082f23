// The outbound client over HTTP/2: an HTTP/2 stand-in behind TLS with the test CA, on 127.0.0.1.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <thread>

#include "client/client.hpp"
#include "client/h2_session.hpp"
#include "client/h2_stream.hpp"
#include "tests/client/exchange.hpp"
#include "tests/support/gzip.hpp"
#include "tests/support/h2_stand_in.hpp"
#include "tests/support/stand_in_proxy.hpp"
#include "tests/support/test_pki.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using client_testing::fetch;
using client_testing::fetched;
using client_testing::get;
using client_testing::run;
namespace h2_error = testing_support::h2_error;
using testing_support::h2_request;
using testing_support::h2_stand_in;
using testing_support::h2_stream_writer;

// With as_tuple an error comes back as part of the result instead of being thrown, so a timer wait
// that is cancelled resumes its coroutine normally.
constexpr auto nothrow = net::as_tuple(net::use_awaitable);

class H2 : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may dereference `pki` and
  // `cert` without checking them.
  void SetUp() override {
    pki = testing_support::test_pki::create(dir.path());
    ASSERT_TRUE(pki);
    cert = pki->issue("h2", {"127.0.0.1", "settings.test"});
    ASSERT_TRUE(cert);
  }

  // The ASSERT macros need a function returning void, so a failed start is reported with EXPECT,
  // along with the reason in `error`, and the pointer is returned as it is. `max_streams` is the
  // limit on concurrent streams the peer announces.
  std::unique_ptr<h2_stand_in> serve(testing_support::h2_handler h, std::uint32_t max_streams = 100) {
    testing_support::h2_options o;
    o.cert_file = cert->cert_path;
    o.key_file = cert->key_path;
    o.max_concurrent_streams = max_streams;
    std::string error;
    auto s = h2_stand_in::start(o, std::move(h), &error);
    EXPECT_TRUE(s) << error;
    return s;
  }

  // A client that trusts the test CA (read when its TLS context is made).
  std::unique_ptr<outbound::client> make_client(outbound::profile p, const outbound::proxy_config* proxies = nullptr) {
    ::setenv("SSL_CERT_FILE", pki->ca_path().c_str(), 1);
    // The client has to be built while SSL_CERT_FILE is set. The variable is removed straight
    // afterwards so that the test CA does not leak into the rest of the process.
    auto c = std::make_unique<outbound::client>(io.get_executor(), std::move(p), proxies);
    ::unsetenv("SSL_CERT_FILE");
    return c;
  }

  static std::string url(const h2_stand_in& s, const std::string& path) { return "https://" + s.authority() + path; }

  // Lets the client's sessions write what the last exchange left queued (a reset, say): run()
  // stops the context as soon as its task is done.
  void settle() {
    // run() leaves the context stopped, and a stopped context returns from run_for at once, hence
    // the restart. The time bound is needed because an open pooled connection keeps the context
    // from running out of work.
    io.restart();
    io.run_for(200ms);
  }

  // Members are destroyed in reverse order, so the directory outlasts the CA and certificate made
  // from it.
  testing_support::temp_dir dir{"standins"};
  std::optional<testing_support::test_pki> pki;
  std::optional<testing_support::issued_cert> cert;
  // One thread runs this context, so client coroutines and completion handlers can change a test's
  // locals without locks. A test's local client is destroyed before this member, so the executor
  // it was given stays valid throughout its life.
  net::io_context io{1};
};

TEST_F(H2, LookupsDirectAndThroughATunnel) {
  const std::string doc = R"({"data":[1,2,3]})";
  auto s = serve([&](const h2_request&, h2_stream_writer& w) {
    w.reply({200, {{"content-type", "application/json"}, {"content-encoding", "gzip"}}, testing_support::gzip(doc), {}});
  });
  auto proxy = testing_support::stand_in_proxy::start({.routes = {{"settings.test:443", {"127.0.0.1", s->port()}}}});
  ASSERT_TRUE(proxy);
  std::map<std::string, std::string> env{{"HTTPS_PROXY", proxy->url()}};
  // The proxy settings come from this map rather than the process environment, so the machine's
  // own proxy variables cannot change the outcome.
  auto config = outbound::proxy_config::from([&](std::string_view n) {
    auto it = env.find(std::string(n));
    return it == env.end() ? std::string() : it->second;
  });
  auto c = make_client(outbound::lookup_profile(), &config);

  auto direct = run(io, fetch(*c, get(url(*s, "/q?x=1"))));  // loopback goes direct
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 200) << direct->error.message();
  EXPECT_EQ(direct->body, doc) << "gzip is decoded over HTTP/2 too";
  // The body has already been decoded, so a Content-Encoding left in place would describe it
  // wrongly.
  EXPECT_FALSE(http1::find_field(direct->headers, "Content-Encoding"));

  auto tunnelled = run(io, fetch(*c, get("https://settings.test/q")));
  ASSERT_TRUE(tunnelled);
  EXPECT_EQ(tunnelled->status, 200) << tunnelled->error.message();
  EXPECT_EQ(tunnelled->body, doc);
  // A single request at the proxy proves both halves: the tunnel was used, and the loopback fetch
  // before it went around the proxy.
  ASSERT_EQ(proxy->requests().size(), 1u);
  EXPECT_EQ(proxy->requests()[0].method, "CONNECT");

  auto seen = s->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/q?x=1");
  EXPECT_EQ(seen[0].authority, s->authority());
  EXPECT_EQ(seen[0].header("user-agent"), "speech-proxy/1.0");
  EXPECT_EQ(seen[0].header("accept-encoding"), "gzip");
  // HTTP/2 forbids connection-specific fields, and the :authority pseudo-header takes the place of
  // Host.
  for (const auto& f : seen[0].headers) EXPECT_TRUE(f.name != "connection" && f.name != "host") << f.name;
  EXPECT_EQ(seen[1].authority, "settings.test");
  EXPECT_EQ(seen[1].tls_server_name, "settings.test");
  // The two hosts must not share a connection although the same server answers for both.
  EXPECT_NE(seen[0].connection, seen[1].connection);
}

// Each DATA frame reaches the reader on its own, before the next one is even sent.
TEST_F(H2, AStreamedReplyArrivesFrameByFrame) {
  const std::vector<std::string> pieces = {"RIFF-first", "second-piece", "third"};
  auto s = serve([&](const h2_request&, h2_stream_writer& w) {
    w.send_headers(103, {{"link", "</a>; rel=preload"}});
    w.send_headers(200, {{"content-type", "audio/wav"}});
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // A gate that stays shut for 10s ends the handler, so a client that gave up does not leave
      // it blocked.
      if (!w.wait_gate("piece" + std::to_string(i), 10s)) return;
      w.send_data(pieces[i]);
    }
    w.send_trailers({{"x-checksum", "abc"}});
  });
  auto c = make_client(outbound::model_profile());
  struct outcome {
    std::vector<int> interim;
    std::vector<std::string> reads;
    http1::fields trailers;
    bool complete = false;
    outbound::error_code error;
  };
  // The shared fetch() reads 7 bytes at a time and knows nothing of gates, so this test has its
  // own reading loop.
  auto task = [&]() -> net::awaitable<outcome> {
    outcome o;
    outbound::request q;
    q.method = "POST";
    q.url = url(*s, "/v1/audio/speech");
    q.headers.push_back(http1::field{"Content-Type", "application/json"});
    q.body = R"({"input":"hi"})";
    // The callback may hold a reference to `o` because `o` lives in this coroutine's frame, which
    // outlasts the exchange.
    q.on_interim = [&o](int status, const http1::fields&) -> net::awaitable<void> {
      o.interim.push_back(status);
      co_return;
    };
    auto r = co_await c->send(q);
    if (!r) {
      o.error = r.error;
      co_return o;
    }
    char buf[4096];
    for (std::size_t i = 0;; ++i) {
      // Gate i opens just before the wait for piece i. On the first pass "piece0" opens and
      // "RIFF-first" is read; the second piece cannot be sent until the next pass. On the fourth
      // pass, i = 3, there is no gate left and the read reports the end.
      if (i < pieces.size()) s->open_gate("piece" + std::to_string(i));
      if (auto ec = co_await r.response->wait_readable()) {
        o.error = ec;
        break;
      }
      auto [ec, n] = co_await r.response->read_some(buf, sizeof buf);
      if (ec || n == 0) {
        // At a clean end n is 0 and `ec` is empty, so `error` stays unset; a broken body leaves
        // its error here.
        o.error = ec;
        break;
      }
      o.reads.emplace_back(buf, n);
    }
    o.trailers = r.response->trailers();
    o.complete = r.response->complete();
    co_return o;
  };
  auto o = run(io, task());
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->error) << o->error.message();
  EXPECT_EQ(o->interim, std::vector<int>{103});
  // Comparing the list of reads, not the joined text, catches frames that were merged or split.
  // The 4096-byte buffer is larger than any piece, so it cannot be the cause of a split.
  EXPECT_EQ(o->reads, pieces);
  ASSERT_EQ(o->trailers.size(), 1u);
  EXPECT_EQ(o->trailers[0].name, "X-Checksum");
  EXPECT_TRUE(o->complete);
  ASSERT_EQ(s->requests().size(), 1u);
  EXPECT_EQ(s->requests()[0].body, R"({"input":"hi"})");
  // The request set no length itself: the client counts the 14 bytes of {"input":"hi"} and adds
  // the field.
  EXPECT_EQ(s->requests()[0].header("content-length"), "14");
  EXPECT_EQ(s->requests()[0].header("content-type"), "application/json");
}

// Three exchanges at once share one connection; a peer that allows one stream at a time gets a
// second connection only for the exchange that does not fit.
TEST_F(H2, ConcurrentExchangesShareAConnectionUpToThePeersLimit) {
  for (std::uint32_t limit : {100u, 1u}) {
    SCOPED_TRACE(limit);
    // With a limit of 100, three held exchanges fit on the existing connection. With a limit of 1,
    // two are enough: one takes the existing connection and the other needs a second.
    std::size_t together = limit == 100 ? 3 : 2;
    auto s = serve(
        [](const h2_request& r, h2_stream_writer& w) {
          if (r.path == "/held") w.wait_gate("go", 10s);
          w.reply({200, {}, r.path, {}});
        },
        limit);
    auto c = make_client(outbound::model_profile());
    // The first exchange settles the connection and the peer's settings.
    auto first = run(io, fetch(*c, get(url(*s, "/first"))));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "/first");
    // The wait blocks, so it needs a thread of its own while this one drives the client. The count
    // includes "/first": the gate opens after 4 requests for the limit of 100 and after 3 for the
    // limit of 1, which proves that the held ones were open at the same time.
    std::thread opener([&] {
      if (s->wait_for_requests(1 + together, 10s)) s->open_gate("go");
    });
    std::atomic<std::size_t> done{0};
    std::vector<fetched> results(together);
    for (std::size_t i = 0; i < together; ++i)
      net::co_spawn(io, fetch(*c, get(url(*s, "/held"))), [&, i](std::exception_ptr, fetched f) {
        results[i] = std::move(f);
        // Stopping at the last completion matters because the pooled connections would keep the
        // context busy until the time limit.
        if (++done == together) io.stop();
      });
    // The earlier run() stopped the context. The exchanges spawned above stay queued and start
    // once it runs again.
    io.restart();
    io.run_for(15s);
    // The join comes before the assertion because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the process.
    opener.join();
    ASSERT_EQ(done.load(), together);
    for (const auto& f : results) EXPECT_EQ(f.body, "/held") << f.error.message();
    EXPECT_EQ(s->connections(), limit == 100 ? 1u : 2u);
  }
}

// A reset stream, a GOAWAY and a lost connection fail only what they affect: before the reply
// head the exchange fails; after it the body breaks off and never looks complete.
TEST_F(H2, ResetsGoawaysAndLostConnections) {
  auto s = serve([](const h2_request& r, h2_stream_writer& w) {
    if (r.path == "/reset-before") {
      w.reset(h2_error::internal_error);
    } else if (r.path == "/reset-after") {
      w.send_headers(200);
      w.send_data("abc");
      // The pause gives the head and "abc" time to reach the reader before the reset, so the test
      // sees a body that breaks off rather than a failed exchange.
      w.pause(50ms);
      w.reset(h2_error::internal_error);
    } else if (r.path == "/goaway") {
      w.send_headers(200);
      w.send_data("before-");
      // The GOAWAY sits between two DATA frames of one stream, so the client has to go on reading
      // a stream on a connection it may no longer use for new ones.
      w.goaway(h2_error::no_error);
      w.send_data("after", true);
    } else if (r.path == "/drop-after") {
      w.send_headers(200);
      w.send_data("abc");
      w.pause(50ms);
      w.close_connection();
    } else if (r.path == "/drop-before") {
      w.close_connection();
    } else {
      w.reply({200, {}, "ok", {}});
    }
  });
  auto c = make_client(outbound::model_profile());
  // Exchanges run one after another, so the connection counts below depend on reuse alone. A run
  // that times out is reported and yields an empty result, so the later steps still run.
  auto fetch_path = [&](const std::string& path) {
    auto f = run(io, fetch(*c, get(url(*s, path))));
    EXPECT_TRUE(f) << path;
    return f.value_or(fetched{});
  };

  auto before = fetch_path("/reset-before");
  EXPECT_TRUE(before.error);
  // Zero is the initial value: no reply head was ever recorded.
  EXPECT_EQ(before.status, 0);
  auto after = fetch_path("/reset-after");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "abc");
  EXPECT_TRUE(after.body_error) << "a reset after the head must not look like the end of the body";
  auto ok = fetch_path("/ok");
  EXPECT_EQ(ok.body, "ok") << ok.error.message();
  EXPECT_EQ(s->connections(), 1u) << "a reset stream leaves its connection in service";

  auto drained = fetch_path("/goaway");
  EXPECT_EQ(drained.body, "before-after") << "a stream the GOAWAY still covers finishes";
  EXPECT_FALSE(drained.body_error);
  auto next = fetch_path("/ok");
  EXPECT_EQ(next.body, "ok");
  EXPECT_EQ(s->connections(), 2u) << "no new stream goes to a connection that is going away";

  auto cut = fetch_path("/drop-after");
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(cut.body_error);
  auto lost = fetch_path("/drop-before");
  EXPECT_TRUE(lost.error);
  auto again = fetch_path("/ok");
  // After two dropped connections the same client must open a fresh one by itself.
  EXPECT_EQ(again.body, "ok") << again.error.message();
}

// A reader that stops reading holds at most one stream window: the peer stalls instead.
TEST_F(H2, AStalledReaderHoldsAtMostOneWindow) {
  // 1 MiB has to be more than one stream window, or the peer could send it all without stalling.
  const std::string big(1 << 20, 'x');
  // Atomic because the handler writes it while the test's thread runs the client.
  std::atomic<std::size_t> written_at_stall{0};
  auto s = serve([&](const h2_request&, h2_stream_writer& w) {
    w.send_headers(200);
    // A false result means the data did not all go out within 1s. The amount sent up to then is
    // what a reader that takes nothing lets through.
    if (!w.send_data(big, true, 1s)) written_at_stall = w.data_written();
    w.wait_closed(10s);
  });
  auto c = make_client(outbound::model_profile());
  auto task = [&]() -> net::awaitable<fetched> {
    auto r = co_await c->send(get(url(*s, "/big")));
    fetched f;
    f.error = r.error;
    if (!r) co_return f;
    // 1500ms is longer than the handler's 1s limit, so the stall is recorded before the first read
    // can open the window again.
    net::steady_timer pause(io, 1500ms);
    co_await pause.async_wait(nothrow);  // the browser is slow
    char buf[32 * 1024];
    for (;;) {
      auto [ec, n] = co_await r.response->read_some(buf, sizeof buf);
      if (ec || n == 0) {
        f.body_error = ec;
        break;
      }
      f.body.append(buf, n);
    }
    co_return f;
  };
  auto f = run(io, task());
  ASSERT_TRUE(f);
  EXPECT_GT(written_at_stall.load(), 0u) << "the peer never stalled";
  EXPECT_LE(written_at_stall.load(), outbound::stream_window);
  // The stall must be temporary: once reading starts, the whole body still arrives.
  EXPECT_EQ(f->body.size(), big.size()) << f->body_error.message();
}

// The browser leaving, or the request's deadline, resets the stream; the connection stays.
TEST_F(H2, CancellationAndDeadlinesResetTheStream) {
  auto s = serve([](const h2_request& r, h2_stream_writer& w) {
    if (r.path == "/ok") {
      w.reply({200, {}, "ok", {}});
      return;
    }
    w.send_headers(200);
    w.send_data("first");
    w.wait_closed(10s);
  });
  auto c = make_client(outbound::model_profile());
  net::cancellation_signal gone;
  bool fired = false;
  auto cancelled = [&]() -> net::awaitable<fetched> {
    fetched f;
    auto r = co_await c->send(get(url(*s, "/held")), {gone.slot(), &fired});
    if (!r) co_return f;
    char buf[64];
    auto [ec, n] = co_await r.response->read_some(buf, sizeof buf);
    f.body.assign(buf, n);
    // The flag is set before the signal goes out, so whatever the signal wakes already finds it
    // true.
    fired = true;
    gone.emit(net::cancellation_type::terminal);
    auto [ec2, n2] = co_await r.response->read_some(buf, sizeof buf);
    f.body_error = ec2;
    co_return f;
  };
  auto f = run(io, cancelled());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, "first");
  EXPECT_EQ(f->body_error, net::error::operation_aborted);
  // run() stopped the context as soon as the coroutine ended, possibly before the reset was
  // written; without this the wait below could see nothing.
  settle();
  ASSERT_TRUE(s->wait_for_resets(1, 5s));
  EXPECT_EQ(s->resets()[0].error_code, h2_error::cancel);

  outbound::request q = get(url(*s, "/held"));
  // The deadline covers the body too: the head and "first" arrive well within 300ms, and the next
  // read is the one that fails.
  q.deadline = std::chrono::steady_clock::now() + 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto late = run(io, fetch(*c, q));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "first");
  EXPECT_TRUE(late->body_error);
  // The handler holds the stream for up to 10s, so finishing in under 5s shows that the deadline
  // ended the exchange, not the peer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  settle();
  // The count is cumulative: one reset from the cancellation and one from the deadline.
  ASSERT_TRUE(s->wait_for_resets(2, 5s));

  auto ok = run(io, fetch(*c, get(url(*s, "/ok"))));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok");
  EXPECT_EQ(s->connections(), 1u);
}

// A TLS peer that offers only http/1.1 is spoken to in HTTP/1.1.
TEST_F(H2, APeerWithoutHttp2GetsHttp1) {
  testing_support::server_options o;
  o.cert_file = cert->cert_path;
  o.key_file = cert->key_path;
  auto s = testing_support::stand_in_server::start(o, [](const testing_support::recorded_request&,
                                                          testing_support::wire_channel&) {
    testing_support::stand_in_reply r;
    r.body = "one-one";
    return testing_support::handler_result(r);
  });
  ASSERT_TRUE(s);
  auto c = make_client(outbound::model_profile());
  auto f = run(io, fetch(*c, get("https://" + s->authority() + "/")));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body, "one-one") << f->error.message();
  ASSERT_EQ(s->requests().size(), 1u);
  EXPECT_EQ(s->requests()[0].version, "HTTP/1.1");
}

}  // namespace

namespace {

// A stream the server refuses (REFUSED_STREAM) was not processed: the request goes once more on
// another connection whatever its method, as long as its body is whole.
// A session that fails while its reader waits on the socket keeps the descriptor until that
// reader and the writer have finished: a wait that already completed would otherwise send the
// TLS engine to whatever descriptor took the number next.
TEST_F(H2, AClosedSessionKeepsItsDescriptorUntilItsLastUserIsGone) {
  // The session is built by hand here, without a client, because the test needs the raw descriptor
  // and the last outside reference to the session.
  auto s = serve([](const h2_request&, h2_stream_writer& w) { w.reply({200, {}, "ok", {}}); });
  ::setenv("SSL_CERT_FILE", pki->ca_path().c_str(), 1);
  auto tls = outbound::make_tls_context();
  ::unsetenv("SSL_CERT_FILE");
  outbound::profile p = outbound::model_profile();
  auto conn = std::make_unique<outbound::connection>(io.get_executor());
  conn->key = "k";
  auto u = weburl::parse(url(*s, "/"));
  // The result has two layers: an empty optional means the time limit passed, and a value holds
  // the error code of opening, which must be empty too.
  auto opened = run(io, outbound::open_connection(*conn, *u, std::nullopt, *tls, p, std::nullopt));
  ASSERT_TRUE(opened && !*opened) << (opened ? opened->message() : "no result");
  ASSERT_EQ(conn->spoken, outbound::protocol::h2);
  // The descriptor number has to be taken now, since the connection is moved into the session
  // below.
  int fd = conn->native_handle();

  auto session = outbound::h2_session::start(std::move(conn), nullptr, p);
  settle();  // the peer's SETTINGS are in; the reader waits on the socket again
  session->close();
  // F_GETFD fails on a closed descriptor, so any other result means it is still open. The context
  // has not run since close(), so the reader's wait has had no chance to finish.
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "closed while its reader's wait was still queued";
  // A weak pointer watches the session without keeping it alive. Once the test's reference is
  // dropped, the reader and writer must finish during settle() and release theirs.
  std::weak_ptr<outbound::h2_session> left = session;
  session.reset();
  settle();
  EXPECT_TRUE(left.expired()) << "the reader or the writer never finished";
}

TEST_F(H2, ARefusedStreamIsSentAgainOnAnotherConnection) {
  // Connection 1 refuses every stream, so a retry on the same connection would fail again; success
  // requires a second one.
  auto s = serve([](const h2_request& r, h2_stream_writer& w) {
    if (r.connection == 1) w.reset(h2_error::refused_stream);
    else w.reply({200, {}, "got " + r.body, {}});
  });
  auto c = make_client(outbound::model_profile());
  outbound::request post = get(url(*s, "/speech"));
  // POST is the telling case: it is not idempotent, so it may be repeated here because
  // REFUSED_STREAM guarantees that the server did not process it.
  post.method = "POST";
  post.body = R"({"input":"hi"})";
  auto f = run(io, fetch(*c, post));
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->error) << f->error.message();
  EXPECT_EQ(f->status, 200);
  // The echoed body shows that the second attempt carried the complete request body, not what was
  // left over from the first.
  EXPECT_EQ(f->body, R"(got {"input":"hi"})");
  auto seen = s->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].connection, 2u);
  EXPECT_EQ(seen[1].body, R"({"input":"hi"})");
}

}  // namespace

namespace {

// Interim heads waiting for a slow reader belong to their exchange: another exchange on the same
// connection gets its whole reply while the first is still busy with its first interim head.
TEST_F(H2, InterimHeadsForASlowReaderDoNotStallOtherStreams) {
  // Declared before it is assigned so that the handler can capture it by reference; it is set by
  // the time the first request is sent.
  std::unique_ptr<h2_stand_in> s;
  s = serve([&s](const h2_request& r, h2_stream_writer& w) {
    if (r.path == "/hinted") {
      for (int i = 0; i < 3; ++i) w.send_headers(103, {{"link", "</a>; rel=preload"}});
      w.send_headers(200);
      s->open_gate("heads-sent");  // the other stream's reply comes after all of these on the wire
      w.send_data("hinted", true);
    } else {
      // "/first" is answered at once; waiting for the gate here would hold up the warm-up exchange
      // for 5s.
      if (r.path == "/plain") w.wait_gate("heads-sent", 5s);
      w.reply({200, {}, r.path, {}});
    }
  });
  auto c = make_client(outbound::model_profile());
  // The first exchange settles the connection and the peer's settings, so both share it.
  auto first = run(io, fetch(*c, get(url(*s, "/first"))));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->body, "/first") << first->error.message();

  // A timer that never expires serves as a gate: the wait on it ends when it is cancelled.
  net::steady_timer slowReader(io, net::steady_timer::time_point::max());
  bool released = false;
  int interims = 0;
  std::optional<fetched> hinted, plain;
  outbound::request a = get(url(*s, "/hinted"));
  a.on_interim = [&](int, const http1::fields&) -> net::awaitable<void> {
    // The second exchange starts from inside the first interim callback, so the slow reader is
    // certain to be busy by then. Later interim heads must not start another.
    if (++interims == 1)
      net::co_spawn(io, fetch(*c, get(url(*s, "/plain"))),
                    [&](std::exception_ptr, fetched f) { plain = std::move(f); });
    if (!released) co_await slowReader.async_wait(nothrow);
  };
  net::co_spawn(io, fetch(*c, a), [&](std::exception_ptr, fetched f) { hinted = std::move(f); });
  // run() ends with a single task, but this test needs to pause and resume with both exchanges
  // alive. Running one handler at a time lets the condition be checked after each; the restart
  // clears an earlier stop.
  auto runUntil = [&](auto done, std::chrono::seconds limit) {
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline && !io.stopped())
      io.run_one_for(deadline - std::chrono::steady_clock::now());
  };
  runUntil([&] { return plain.has_value(); }, 3s);
  // These values are copied before the reader is released, because afterwards both exchanges
  // finish and the difference is lost.
  bool plainWhileHeld = plain.has_value();
  bool hintedWhileHeld = hinted.has_value();
  int interimsWhileHeld = interims;
  std::size_t askedWhileHeld = s->requests().size();
  // The slow reader catches up (also when the other exchange stalled, so that both end here).
  released = true;
  // Cancelling ends just the waits already pending. The callbacks for heads 2 and 3 come later and
  // rely on `released`; without it they would wait on the timer again with nothing to wake them.
  slowReader.cancel();
  runUntil([&] { return plain && hinted; }, 5s);

  // The three are "/first", "/hinted" and "/plain".
  EXPECT_EQ(askedWhileHeld, 3u) << "the other exchange's request did not reach the peer";
  EXPECT_TRUE(plainWhileHeld) << "the other exchange stalled behind the interim heads";
  EXPECT_FALSE(hintedWhileHeld) << "the slow reader let its exchange finish";
  // The next interim head must not be delivered while the callback for the previous one is still
  // running.
  EXPECT_EQ(interimsWhileHeld, 1);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "/plain") << plain->error.message();
  ASSERT_TRUE(hinted);
  EXPECT_EQ(interims, 3);
  EXPECT_EQ(hinted->status, 200) << hinted->error.message();
  EXPECT_EQ(hinted->body, "hinted");
  // A second connection would have let "/plain" finish without testing anything about shared
  // streams.
  EXPECT_EQ(s->connections(), 1u);
}

}  // namespace
