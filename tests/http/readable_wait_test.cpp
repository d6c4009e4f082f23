// The wait that starts without a read: it must never sleep through bytes, an end or an error the
// socket has, and it must not wake over and over for bytes already taken.
#include "http/readable_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "http/direct_io.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

class ReadableWait : public ::testing::Test {
 protected:
  ReadableWait() : ours(io), theirs(io) {
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    ours.connect(a.local_endpoint());
    theirs = a.accept();
  }

  // What the socket holds, read directly until a read comes up short, as a caller does after the
  // wait.
  std::string drain() {
    std::string got;
    char b[256];
    for (;;) {
      auto [ec, n] = http1::receive_now(ours.native_handle(), b, sizeof b);
      if (ec || n == 0) break;
      got.append(b, n);
      if (n < sizeof b) break;
    }
    return got;
  }

  void start_wait() {
    result.reset();
    http1::wait_readable_without_trying(ours, [this](boost::system::error_code ec) { result = ec; });
  }

  // Runs the loop for `d`, handling whatever the socket reports meanwhile.
  void run_for(std::chrono::milliseconds d) {
    net::steady_timer t(io, d);
    bool over = false;
    t.async_wait([&over](boost::system::error_code) { over = true; });
    io.restart();
    for (int i = 0; i < 1000 && !over; ++i) io.run_one_for(d + 1s);
  }

  // Runs until the wait completes, for at most a second.
  bool completes() {
    for (int i = 0; i < 100 && !result; ++i) run_for(10ms);
    return result.has_value();
  }

  net::io_context io;
  tcp::socket ours, theirs;
  std::optional<boost::system::error_code> result;
};

// The wait goes to the reactor itself, not to Asio's own async_wait, wherever the reactor is
// Asio's epoll one.
TEST_F(ReadableWait, StartsOnTheReactorItself) {
#if defined(SPEECH_READABLE_WAIT_OWN)
  std::size_t before = http1::readable_detail::started;
  start_wait();
  EXPECT_EQ(http1::readable_detail::started, before + 1);
  ASSERT_TRUE(net::write(theirs, net::buffer("x", 1)));
  EXPECT_TRUE(completes());
#elif defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  FAIL() << "the epoll reactor is in use, but the wait is Asio's own";
#else
  GTEST_SKIP() << "Asio does not use its epoll reactor here";
#endif
}

TEST_F(ReadableWait, WakesForNewBytesOnlyAndEveryTime) {
  // The event loop has not seen a fresh socket drained: the first wait may end at once.
  start_wait();
  run_for(30ms);
  EXPECT_EQ(drain(), "");
  for (std::string piece : {"one", "two", "three"}) {
    start_wait();
    run_for(30ms);
    EXPECT_FALSE(result) << "woke with nothing new to read";
    net::write(theirs, net::buffer(std::string_view(piece)));
    ASSERT_TRUE(completes()) << piece;
    EXPECT_FALSE(*result);
    EXPECT_EQ(drain(), piece);
  }
}

TEST_F(ReadableWait, BytesThatCameBeforeTheWaitWakeItAtOnce) {
  start_wait();
  net::write(theirs, net::buffer(std::string_view("a")));
  ASSERT_TRUE(completes());
  EXPECT_EQ(drain(), "a");
  // These arrive while nothing waits, and the loop sees them go by before the wait starts.
  net::write(theirs, net::buffer(std::string_view("b")));
  run_for(30ms);
  start_wait();
  ASSERT_TRUE(completes()) << "slept through bytes that were there";
  EXPECT_EQ(drain(), "b");
}

TEST_F(ReadableWait, TheEndOfTheStreamWakesIt) {
  start_wait();
  run_for(10ms);
  EXPECT_EQ(drain(), "");
  start_wait();
  theirs.close();
  ASSERT_TRUE(completes());
  EXPECT_FALSE(*result);
  char b[8];
  auto [ec, n] = http1::receive_now(ours.native_handle(), b, sizeof b);
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, 0u);
}

TEST_F(ReadableWait, CancellingTheSocketEndsTheWait) {
  start_wait();
  run_for(10ms);
  EXPECT_EQ(drain(), "");
  start_wait();
  run_for(10ms);
  ours.cancel();
  ASSERT_TRUE(completes());
  EXPECT_EQ(*result, net::error::operation_aborted);
  // The socket works on after it: the next wait sees the next bytes.
  start_wait();
  net::write(theirs, net::buffer(std::string_view("c")));
  ASSERT_TRUE(completes());
  EXPECT_FALSE(*result);
  EXPECT_EQ(drain(), "c");
}

}  // namespace
