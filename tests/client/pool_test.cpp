// The pool's keys and idle limits, and what the transport offers and accepts as the protocol a
// connection speaks.
#include "client/connection_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "client/transport.hpp"
#include "io/loop.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

TEST(PoolKey, SameServerSameProxySameKey) {
  auto key = [](const std::string& url, const std::string& proxy = "") {
    std::optional<outbound::proxy_choice> p;
    if (!proxy.empty()) p = outbound::proxy_choice{*weburl::parse(proxy), "", "", false, std::nullopt};
    return outbound::pool_key(*weburl::parse(url), p);
  };
  struct case_t {
    std::string a, b;
    bool same;
  };
  const case_t cases[] = {
      {"http://10.0.0.2/a", "http://10.0.0.2:80/b?q", true},
      {"https://10.0.0.2/", "https://10.0.0.2:443/x", true},
      {"http://10.0.0.2/", "https://10.0.0.2/", false},
      {"http://10.0.0.2:8080/", "http://10.0.0.2:8081/", false},
      {"http://Model.Lan/", "http://model.lan/", true},
      {"http://model.lan/", "http://other.lan/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.a << " vs " << c.b;
  EXPECT_NE(key("http://10.0.0.2/"), key("http://10.0.0.2/", "http://proxy.lan:3128"));
  EXPECT_NE(key("http://10.0.0.2/", "http://proxy.lan:3128"), key("http://10.0.0.2/", "http://other.lan:3128"));
}

// Real connections to a local listener, so the pool's liveness check sees real sockets.
class PoolLimits : public ::testing::Test {
 protected:
  PoolLimits() : acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {}

  // A connected connection under `key`; its server end is kept in `servers`.
  std::unique_ptr<outbound::connection> connected(const std::string& key) {
    auto c = std::make_unique<outbound::connection>(io.get_executor());
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    servers.push_back(acceptor.accept());
    c->adopt(client.release());
    c->key = key;
    return c;
  }

  net::io_context io;
  tcp::acceptor acceptor;
  std::vector<tcp::socket> servers;
};

TEST_F(PoolLimits, PerHostAndTotalLimits) {
  outbound::connection_pool p({.max_idle_total = 3, .max_idle_per_host = 2, .idle_timeout = 90s});
  for (int i = 0; i < 3; ++i) p.put(connected("a"));
  EXPECT_EQ(p.idle_count(), 2u) << "a third idle connection to one host is closed";
  p.put(connected("b"));
  p.put(connected("c"));  // one over the total: the oldest idle connection goes
  EXPECT_EQ(p.idle_count(), 3u);
  int found = 0;
  while (auto c = p.take("a")) {
    EXPECT_TRUE(c->reused);
    EXPECT_EQ(c->key, "a");
    ++found;
  }
  EXPECT_EQ(found, 1);
  EXPECT_TRUE(p.take("b"));
  EXPECT_TRUE(p.take("c"));
  EXPECT_FALSE(p.take("d"));
}

TEST_F(PoolLimits, ClosedOrExpiredConnectionsAreNotHandedOut) {
  outbound::connection_pool p({.max_idle_total = 100, .max_idle_per_host = 2, .idle_timeout = 50ms});
  p.put(connected("expires"));
  io.run_for(300ms);
  EXPECT_EQ(p.idle_count(), 0u);
  EXPECT_FALSE(p.take("expires"));

  // A server that ends an idle connection, or sends anything on it (a stale reply), has broken it,
  // however short the idle; so has one whose buffer still holds bytes after the reply it carried.
  // A connection whose reply was read to a short read knows of a later stale reply by its events;
  // one whose last read filled the buffer cannot, and the kernel is asked.
  outbound::connection_pool q({.max_idle_total = 100, .max_idle_per_host = 2, .idle_timeout = 90s});
  q.put(connected("closed"));
  servers.back().close();
  q.put(connected("chatty"));
  net::write(servers.back(), net::buffer("HTTP/1.1 200 OK\r\n\r\n", 19));
  auto leftover = connected("leftover");
  auto space = leftover->in.prepare(4);
  std::memcpy(space.data(), "HTTP", 4);
  leftover->in.commit(4);
  q.put(std::move(leftover));
  q.put(connected("fine"));
  for (auto [key, stale] : {std::pair{"read-short", true}, std::pair{"read-full", false}}) {
    auto c = connected(key);
    net::write(servers.back(), net::buffer("abcd", 4));
    io.run_for(50ms);
    char reply[8];
    auto [ec, n] = c->receive_now(net::buffer(reply, key == std::string("read-full") ? 4 : sizeof reply));
    ASSERT_FALSE(ec) << key;
    ASSERT_EQ(n, 4u) << key;
    if (stale) net::write(servers.back(), net::buffer("HTTP", 4));
    q.put(std::move(c));
  }
  io.run_for(50ms);  // the close and the bytes reach our side, and the loop sees them
  EXPECT_FALSE(q.take("closed"));
  EXPECT_FALSE(q.take("chatty"));
  EXPECT_FALSE(q.take("leftover"));
  EXPECT_FALSE(q.take("read-short"));
  EXPECT_TRUE(q.take("read-full"));
  EXPECT_TRUE(q.take("fine"));
}

// The queue of one key, driven by a small script, one step a word pair:
//   join X / late X  X asks the pool (late: its deadline is 10 ms away) and waits in a coroutine
//   enter X          X asks the pool and does not wait (so that it can be destroyed while queued)
//   pass             the loop runs for a while: the end of the pass, deadlines, the peer's frames
//   put / other      an HTTP/1.1 connection to the key / to another host comes back
//   back X / drop X  the HTTP/1.1 connection X got comes back / is closed without coming back
//   h1 X / h2 X      X's dial ended with a connection speaking HTTP/1.1 / HTTP/2
//   fail X / abort X / late-dial X   X's dial failed / was cancelled / ran out of time
//   settings N       the HTTP/2 peer's SETTINGS arrive, allowing N streams
//   cancel X / destroy X / take X   X is cancelled / destroyed / opens its stream on its session
// A waiter told to dial gets a connection standing for its dial, so that a cancelled dial shows.
class Pool : public PoolLimits {
 protected:
  struct place {
    std::unique_ptr<outbound::connection_pool::waiter> w;
    net::cancellation_signal cancel;
    std::unique_ptr<outbound::connection> dial;
  };

  void run(const std::string& key, bool https, const std::string& script) {
    std::istringstream words(script);
    std::string op, arg;
    while (words >> op >> arg) {
      place& pl = places[arg];
      if (op == "join" || op == "late" || op == "enter") {
        pl.w = std::make_unique<outbound::connection_pool::waiter>(io::loop_for(io.get_executor()), key, https);
        auto until = op == "late" ? io::clock::now() + 10ms : io::no_deadline;
        if (!pool->join(*pl.w) && op != "enter")
          net::co_spawn(io, pool->wait(*pl.w, until, pl.cancel.slot()), net::detached);
      } else if (op == "pass") {
        io.restart();
        io.run_for(30ms);
      } else if (op == "put" || op == "other") {
        auto c = connected(op == "put" ? key : "another host");
        c->cancelled = true;  // left over from the exchange it served
        pool->put(std::move(c));
      } else if (op == "back") {
        pool->put(std::move(pl.w->h1));
      } else if (op == "drop") {
        pl.w->h1.reset();
      } else if (op == "h1" || op == "h2") {
        auto c = connected(key);
        if (op == "h2") {
          c->spoken = outbound::protocol::h2;
          h2_peer = &servers.back();
        }
        pool->dialled(*pl.w, std::move(c), {}, profile);
      } else if (op == "fail" || op == "abort" || op == "late-dial") {
        auto ec = op == "fail"    ? net::error::connection_refused
                  : op == "abort" ? net::error::operation_aborted
                                  : net::error::timed_out;
        pool->dialled(*pl.w, nullptr, net::error::make_error_code(ec), profile);
      } else if (op == "settings") {
        const unsigned char frame[] = {0, 0, 6, 4, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, static_cast<unsigned char>(std::stoi(arg))};
        net::write(*h2_peer, net::buffer(frame));
        io.restart();
        io.run_for(100ms);
      } else if (op == "cancel") {
        pl.cancel.emit(net::cancellation_type::all);
      } else if (op == "destroy") {
        pl.w.reset();
      } else if (op == "take") {
        pl.w->take_session();
      }
      for (auto& [name, other] : places)
        if (other.w && other.w->what == got::dial && !other.dial) {
          other.dial = std::make_unique<outbound::connection>(io.get_executor());
          other.w->dial = other.dial.get();
        }
    }
  }

  // Each waiter still there, by name: what it got (a fresh connection of its own dial, or one
  // handed over, which must look reused and carry no cancellation of its last exchange), and
  // whether its dial was cancelled.
  std::string outcome() const {
    static const char* names[] = {"nothing", "h1", "h2", "dial", "error"};
    std::string out;
    for (auto& [name, pl] : places) {
      if (!pl.w) continue;
      out += (out.empty() ? "" : " ") + name + ":" + names[static_cast<int>(pl.w->what)];
      if (auto& c = pl.w->h1) out += std::string(c->reused ? "" : "-fresh") + (c->cancelled ? "/flagged" : "");
      if (pl.dial && pl.dial->cancelled) out += "/cancelled";
    }
    return out;
  }

  // Ends a row: the pool goes first, then the coroutines that still waited see it, then the rest.
  void clear() {
    pool.reset();
    io.restart();
    io.run_for(30ms);
    places.clear();
  }

  using got = outbound::connection_pool::waiter::got;
  std::map<std::string, place> places;
  std::unique_ptr<outbound::connection_pool> pool;
  tcp::socket* h2_peer = nullptr;
  outbound::profile profile;
};

// Whatever a waiter waits for, and whatever the protocol of what comes, the oldest is served
// first: a returning HTTP/1.1 connection goes to the oldest waiter not dialling, or, with no
// idle room, to the oldest dialling one (its dial is cancelled); SETTINGS wake as many waiters
// as there is room for; a dial that ends without HTTP/2 lets the ones it held back dial; while
// connections are out, as many waiters wait for them as there are, until one comes back, goes,
// or the wait's bound passes.
TEST_F(Pool, WaitersAreServedOldestFirstWhateverTheProtocol) {
  struct row {
    const char* name;
    bool https;
    const char* script;
    const char* outcome;
    std::size_t idle;
    std::chrono::milliseconds settle = 10s;  // how long a peer's SETTINGS are waited for
    std::chrono::milliseconds return_wait = 2ms;
  };
  const row rows[] = {
      {"a return goes to the oldest not dialling", false, "join A pass - join B join C other - put -",
       "A:dial B:h1 C:nothing", 1},
      {"with no idle room it goes to a dialling one", false, "join A join B pass - put - put - put - put - put -",
       "A:h1/cancelled B:h1/cancelled", 2},
      {"plain waiters all dial after their pass", false, "join A join B join C pass -", "A:dial B:dial C:dial", 0},
      {"an HTTP/2 dial holds the waiters behind it", true, "join A join B join C pass -",
       "A:dial B:nothing C:nothing", 0},
      {"held waiters take a return", true, "join A join B pass - put -", "A:dial B:h1", 0},
      {"they wait for the SETTINGS", true, "join A join B join C join D pass - h2 A pass -",
       "A:h2 B:nothing C:nothing D:nothing", 0},
      {"SETTINGS wake as many as there is room for", true, "join A join B join C join D pass - h2 A settings 3",
       "A:h2 B:h2 C:h2 D:dial", 0},
      {"but not for ever", true, "join A join B pass - h2 A pass - pass - pass - pass -", "A:h2 B:dial", 0, 50ms},
      {"a dial ending as HTTP/1.1 lets the queue dial", true, "join A join B join C pass - h1 A pass -",
       "A:h1-fresh B:dial C:dial", 0},
      {"so does a dial that fails", true, "join A join B pass - fail A pass -", "A:error B:dial", 0},
      {"a waiter takes the connection out when it comes back", false, "put - join A join B pass - back A pass -",
       "A:h1 B:h1", 0, 10s, 10s},
      {"with none out it dials after its pass", false, "join A pass -", "A:dial", 0, 10s, 10s},
      {"it dials once the wait's bound passes", false, "put - join A join B pass -", "A:h1 B:dial", 0},
      {"every waiter waits while a connection is out", false, "put - join A join B join C pass -",
       "A:h1 B:nothing C:nothing", 0, 10s, 10s},
      {"each return serves the oldest", false, "put - join A join B join C pass - back A pass - back B pass -",
       "A:h1 B:h1 C:h1", 0, 10s, 10s},
      {"a connection out that goes lets its waiter dial", false, "put - join A join B pass - drop A pass -",
       "A:h1 B:dial", 0, 10s, 10s},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pool = std::make_unique<outbound::connection_pool>(
        outbound::pool_limits{.max_idle_total = 100, .max_idle_per_host = 2, .idle_timeout = 90s,
                              .return_wait = r.return_wait});
    profile.tls_handshake_timeout = r.settle;
    run("a", r.https, r.script);
    EXPECT_EQ(outcome(), r.outcome);
    EXPECT_EQ(pool->idle_count(), r.idle);
    clear();
  }
}

// A waiter that is cancelled, runs out of time or is destroyed, while it waits for a returning
// connection, for the SETTINGS of an HTTP/2 connection or during its own dial, leaves nothing in
// the queue: the next connection back is kept idle, not handed to a waiter that is gone.
TEST_F(Pool, AWaiterThatEndsLeavesNothingBehind) {
  struct row {
    const char* name;
    const char* script;  // A ends; the queue is then emptied but for it, and a connection comes back
  };
  const row rows[] = {
      {"cancelled waiting for a return", "join D pass - join A pass - cancel A pass - h1 D put -"},
      {"deadline waiting for a return", "join D pass - late A pass - h1 D put -"},
      {"destroyed waiting for a return", "join D pass - enter A pass - destroy A h1 D put -"},
      {"cancelled waiting for SETTINGS", "join D pass - h2 D join A pass - cancel A pass - take D settings 5 put -"},
      {"deadline waiting for SETTINGS", "join D pass - h2 D late A pass - take D settings 5 put -"},
      {"destroyed waiting for SETTINGS", "join D pass - h2 D enter A destroy A take D settings 5 put -"},
      {"cancelled during its dial", "join A pass - abort A put -"},
      {"deadline during its dial", "join A pass - late-dial A put -"},
      {"destroyed during its dial", "join A pass - destroy A put -"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    pool = std::make_unique<outbound::connection_pool>(
        outbound::pool_limits{.max_idle_total = 100, .max_idle_per_host = 2, .idle_timeout = 90s});
    run("a", true, r.script);
    if (places["A"].w) {
      EXPECT_EQ(places["A"].w->what, got::error);
      EXPECT_FALSE(places["A"].w->queued());
    }
    EXPECT_EQ(pool->waiting("a"), 0u);
    EXPECT_EQ(pool->idle_count(), 1u) << "the connection back went to a waiter that is gone";
    clear();
  }
}

TEST(Alpn, HttpTwoOfferedFirstAndHttpOneByDefault) {
  EXPECT_EQ(outbound::offered_protocols(), std::string_view("\x02h2\x08http/1.1", 12));
  EXPECT_EQ(outbound::chosen_protocol("h2"), outbound::protocol::h2);
  EXPECT_EQ(outbound::chosen_protocol("http/1.1"), outbound::protocol::http1);
  EXPECT_EQ(outbound::chosen_protocol(""), outbound::protocol::http1) << "no ALPN answer means HTTP/1.1";
  EXPECT_EQ(outbound::chosen_protocol("h2c"), outbound::protocol::http1);
}

}  // namespace
