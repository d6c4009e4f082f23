// The metrics listener in this process, on socket files in a temporary folder: which settings it
// takes, what it does with a file already at its path, and the bounds on its connections.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "metrics/listener.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(ListenAddress, TakesLiteralAddressesAndAbsoluteSocketPaths) {
  struct {
    const char* value;
    const char* text;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"0.0.0.0:65535", "0.0.0.0:65535"},
      {"[::1]:1", "[::1]:1"},
      {"[fd77:0::1]:9464", "[fd77::1]:9464"},
      {"unix:/run/speech-proxy/metrics.sock", "unix:/run/speech-proxy/metrics.sock"},
      {"", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:0", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.1:80x", nullptr},
      {" 127.0.0.1:80", nullptr},
      {"1.2.3:80", nullptr},
      {"localhost:9464", nullptr},
      {"::1:9464", nullptr},
      {"[::1]", nullptr},
      {"[::1]:", nullptr},
      {"[127.0.0.1]:80", nullptr},
      {"[fe80::1%lo]:9464", nullptr},
      {"unix:", nullptr},
      {"unix:metrics.sock", nullptr},
  };
  for (const auto& c : cases) {
    auto a = metrics::parse_listen_address(c.value);
    if (!c.text) {
      EXPECT_FALSE(a) << "'" << c.value << "' taken as " << a->text;
      continue;
    }
    ASSERT_TRUE(a) << c.value;
    EXPECT_EQ(a->text, c.text);
  }
  // A socket address holds 107 bytes of path and its terminating NUL.
  EXPECT_TRUE(metrics::parse_listen_address("unix:/" + std::string(106, 'a')));
  EXPECT_FALSE(metrics::parse_listen_address("unix:/" + std::string(107, 'a')));
}

// A blocking client on a socket file; every wait bounded.
class unixClient {
 public:
  explicit unixClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    path.copy(to.sun_path, sizeof to.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~unixClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // What arrives until the peer closes; nullopt when it has not closed within `limit`.
  std::optional<std::string> untilClosed(std::chrono::milliseconds limit) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// The listener served by an event loop on a thread of its own.
class Served : public ::testing::Test {
 protected:
  void serve(metrics::listener_limits lim) {
    auto where = metrics::parse_listen_address("unix:" + path);
    ASSERT_TRUE(where);
    metrics::error_code ec;
    listener = metrics::exposition_listener::open(io, *where, [] { return std::string("up 1\n"); }, ec, lim);
    ASSERT_TRUE(listener) << ec.message();
    boost::asio::co_spawn(io, listener->run(), boost::asio::detached);
    loop = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    io.stop();
    if (loop.joinable()) loop.join();
  }

  testing_support::temp_dir dir{"speech-metrics"};
  std::string path = (dir.path() / "metrics.sock").string();
  boost::asio::io_context io{1};
  std::unique_ptr<metrics::exposition_listener> listener;
  std::thread loop;
};

TEST_F(Served, AnswersTheMetricsPathAlone) {
  serve({});
  if (HasFatalFailure()) return;
  struct {
    const char* request;
    const char* reply;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nup 1\n"},
      {"HEAD /metrics?x=1 HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\n"},
      {"GET /metricsx HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"nonsense\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    unixClient client(path);
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    auto reply = client.untilClosed(5s);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_TRUE(reply->starts_with(c.reply)) << c.request << "\n" << *reply;
  }
}

// Two connections that never ask take both places; a third waits in the backlog until the time
// limit has closed them, then gets its answer.
TEST_F(Served, HoldsAFewConnectionsEachForALimitedTime) {
  serve({.max_connections = 2, .connection_time = 1500ms});
  if (HasFatalFailure()) return;
  unixClient idle1(path), idle2(path);
  ASSERT_TRUE(idle1.connected() && idle2.connected());
  std::this_thread::sleep_for(100ms);  // both accepted before the third arrives
  unixClient asking(path);
  ASSERT_TRUE(asking.connected());
  asking.send("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(asking.untilClosed(700ms)) << "answered while two connections held every place";
  EXPECT_TRUE(idle1.untilClosed(5s)) << "an idle connection outlived its time limit";
  EXPECT_TRUE(idle2.untilClosed(5s));
  auto reply = asking.untilClosed(5s);
  ASSERT_TRUE(reply) << "never answered";
  EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
}

// What is already at the path: a socket file left behind is replaced, anything else refused.
TEST(SocketFile, OnlyAStaleSocketIsReplaced) {
  testing_support::temp_dir dir{"speech-metrics"};
  std::string path = (dir.path() / "metrics.sock").string();
  auto where = metrics::parse_listen_address("unix:" + path);
  ASSERT_TRUE(where);
  boost::asio::io_context io{1};
  auto page = [] { return std::string(); };
  metrics::error_code ec;

  { std::ofstream(path) << "notes"; }
  EXPECT_FALSE(metrics::exposition_listener::open(io, *where, page, ec));
  EXPECT_EQ(ec, boost::system::errc::file_exists) << ec.message();
  std::filesystem::remove(path);

  mode_t before = ::umask(0077);  // the service's own, under its unit
  auto live = metrics::exposition_listener::open(io, *where, page, ec);
  ::umask(before);
  ASSERT_TRUE(live) << ec.message();
  // Open to every user, like a loopback port.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0666));
  EXPECT_FALSE(metrics::exposition_listener::open(io, *where, page, ec)) << "took over a socket in use";
  EXPECT_EQ(ec, boost::system::errc::address_in_use) << ec.message();

  live.reset();  // closed, its file left behind
  ASSERT_TRUE(std::filesystem::is_socket(path));
  EXPECT_TRUE(metrics::exposition_listener::open(io, *where, page, ec)) << ec.message();
}

}  // namespace
