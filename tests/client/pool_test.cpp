// The pool's keys and idle limits, and what the transport offers and accepts as the protocol a
// connection speaks.
#include "client/connection_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <thread>

#include "client/transport.hpp"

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

// An exchange whose coroutine ends while it waits for a returning connection leaves nothing
// behind in the pool: the next connection back is kept, not handed to the exchange that is gone.
TEST_F(PoolLimits, AnExchangeThatEndsWhileAwaitingLeavesNoEntryBehind) {
  outbound::connection_pool p({.max_idle_total = 100, .max_idle_per_host = 2, .idle_timeout = 90s});
  {
    outbound::connection_pool::handover gone;
    p.await_return("a", gone);
  }
  p.put(connected("a"));
  EXPECT_EQ(p.idle_count(), 1u);
  EXPECT_TRUE(p.take("a"));
}

// Under a burst, connections come back while other exchanges to the same host are about to
// dial or dialling. One about to dial takes any that comes back, oldest waiter first; one already
// dialling takes only what the pool would close for want of idle room, and its dial is abandoned.
// With nobody waiting, the idle limit holds as before.
TEST_F(PoolLimits, AConnectionThatComesBackGoesToAnExchangeAboutToDial) {
  outbound::connection_pool p({.max_idle_total = 100, .max_idle_per_host = 2, .idle_timeout = 90s});
  outbound::connection dial_a(io.get_executor()), dial_b(io.get_executor());
  outbound::connection_pool::handover about_to_dial, dialling, later;
  p.await_return("a", dialling);
  dialling.dialling = &dial_a;
  p.await_return("a", about_to_dial);
  p.await_return("a", later);

  p.put(connected("b"));  // another host: not theirs
  EXPECT_FALSE(about_to_dial.returned);
  auto back = connected("a");
  back->cancelled = true;  // left over from the exchange it served
  outbound::connection* back_at = back.get();
  p.put(std::move(back));
  ASSERT_TRUE(about_to_dial.returned) << "taken before dialling, though the pool had idle room";
  EXPECT_EQ(about_to_dial.returned.get(), back_at);
  EXPECT_TRUE(about_to_dial.returned->reused);
  EXPECT_FALSE(about_to_dial.returned->cancelled);
  EXPECT_FALSE(dialling.returned);
  EXPECT_FALSE(dial_a.cancelled);

  later.dialling = &dial_b;
  p.put(connected("a"));
  p.put(connected("a"));
  EXPECT_FALSE(dialling.returned) << "a dial under way is not abandoned for what the pool keeps";
  EXPECT_EQ(p.idle_count(), 3u);
  p.put(connected("a"));  // no idle room left for it
  ASSERT_TRUE(dialling.returned) << "the oldest dial takes what the pool would close";
  EXPECT_TRUE(dial_a.cancelled);
  EXPECT_FALSE(later.returned);
  EXPECT_FALSE(dial_b.cancelled);

  p.stop_awaiting("a", later);
  p.stop_awaiting("a", dialling);  // already served: nothing to undo
  p.put(connected("a"));
  EXPECT_FALSE(later.returned) << "an exchange that stopped waiting is handed nothing";
  EXPECT_EQ(p.idle_count(), 3u) << "a third idle connection to one host is still closed";
}

TEST(Alpn, HttpTwoOfferedFirstAndHttpOneByDefault) {
  EXPECT_EQ(outbound::offered_protocols(), std::string_view("\x02h2\x08http/1.1", 12));
  EXPECT_EQ(outbound::chosen_protocol("h2"), outbound::protocol::h2);
  EXPECT_EQ(outbound::chosen_protocol("http/1.1"), outbound::protocol::http1);
  EXPECT_EQ(outbound::chosen_protocol(""), outbound::protocol::http1) << "no ALPN answer means HTTP/1.1";
  EXPECT_EQ(outbound::chosen_protocol("h2c"), outbound::protocol::http1);
}

}  // namespace
