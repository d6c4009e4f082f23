// The service binary from the outside: start-up, the listener and the first pipeline steps.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "tests/e2e/harness.hpp"
#include "tests/support/raw_client.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::raw_connection;

// A name the service accepts: one lower-case label before the suffix. The start-up cases below
// break it one way at a time, for example by capitals, a second label or a trailing newline.
const std::string box = "mybox.ondrel.home";

// Returns only after the wait for the listener, so a test can connect at once without retrying. A
// failed start is recorded by EXPECT, since ASSERT cannot be used in a function that returns a
// value; the test then goes on with a process that may not be serving. The port is fixed, so two
// of these tests cannot run side by side on one machine.
std::unique_ptr<e2e::service_process> start_service() {
  auto p = std::make_unique<e2e::service_process>(std::map<std::string, std::string>{{"ONDREL_BOX_DOMAIN", box}});
  EXPECT_TRUE(p->wait_listening()) << p->log();
  return p;
}

std::unique_ptr<raw_connection> connect(const std::string& host = "127.0.0.1") {
  return std::make_unique<raw_connection>(host, 8080, 15s);
}

// One request on a connection of its own, which is dropped on return. Tests that look at what
// happens to the connection after the reply use connect() and keep the object instead. An empty
// result means either that the send failed or that no reply was read.
std::optional<testing_support::raw_reply> exchange(const std::string& request) {
  auto c = connect();
  if (!c->send(request)) return std::nullopt;
  return c->read_reply();
}

// Meant for regex_match, so the stamp must open the line. The dot does not match a line break, so
// two lines joined together fail.
const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");

TEST(Startup, InvalidBoxDomainsStopTheService) {
  const std::optional<std::string> cases[] = {std::nullopt,        "",
                                              "My-Box.ondrel.home", "a.b.ondrel.home",
                                              box + "\n",          "mybox.example.com"};
  for (const auto& value : cases) {
    std::map<std::string, std::string> env;
    // An unset variable is a case of its own: the name is left out of the map rather than given an
    // empty value.
    if (value) env["ONDREL_BOX_DOMAIN"] = *value;
    e2e::service_process p(env);
    EXPECT_EQ(p.wait_exit(), 1) << (value ? *value : "(unset)");
    std::string log = p.log();
    // Matched against the whole log, not one line of it: any further output before the exit fails
    // the test too.
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ONDREL_BOX_DOMAIN is required\n)")))
        << log;
  }
}

TEST(Startup, TakenPortStopsTheService) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the address is the IPv4 wildcard and the port is held on every IPv4
  // interface.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8080);
  // Connections an earlier test in this process ended may still be in TIME_WAIT on the port.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening matters as well as binding: on Linux two sockets that both set SO_REUSEADDR may bind
  // the same port as long as neither listens.
  ASSERT_EQ(::listen(fd, 1), 0);
  e2e::service_process p({{"ONDREL_BOX_DOMAIN", box}});
  EXPECT_EQ(p.wait_exit(), 1);
  auto lines = p.log_lines("8080");
  ASSERT_EQ(lines.size(), 1u) << p.log();
  EXPECT_TRUE(std::regex_match(lines[0], stamped));
  ::close(fd);
}

TEST(Listener, ServesIPv4AndIPv6Loopback) {
  auto p = start_service();
  for (std::string host : {"127.0.0.1", "::1"}) {
    auto c = connect(host);
    ASSERT_TRUE(c->connected()) << host;
    ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: box\r\n\r\n"));
    auto r = c->read_reply();
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status(), 404);
  }
}

TEST(Listener, RefusalsOfTheHttpLayer) {
  auto p = start_service();
  std::string huge = "POST /audio-api/speech HTTP/1.1\r\nHost: box\r\nX-Pad: ";
  // Pads the head to exactly 1048576 + 4096 + 1 = 1052673 bytes, counting the four bytes of the
  // closing line breaks. The text before the padding is 51 bytes, so 1052618 letters are added.
  // The size is read before the append, so changing the request line or Host keeps the total.
  huge += std::string(1048576 + 4096 + 1 - huge.size() - 4, 'p') + "\r\n\r\n";
  const std::pair<std::string, int> cases[] = {
      {huge, 431},
      {"POST /audio-api/speech HTTP/1.1\r\nX-VQ-User-ID: 1\r\n\r\n", 400},
      {"POST /audio-api/speech HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"POST /audio-api/speech HTTP/1.1\r\nHost: box\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST /audio-api/speech HTTP/2.0\r\nHost: box\r\n\r\n", 505},
      {"POST /audio-api/speech HTTP/1.1\r\nHost: box\r\nExpect: later\r\nContent-Length: 1\r\n\r\nx", 417},
      {"OPTIONS * HTTP/1.1\r\nHost: box\r\n\r\n", 200},
  };
  for (const auto& [request, status] : cases) {
    auto r = exchange(request);
    ASSERT_TRUE(r) << request.substr(0, 60);
    EXPECT_EQ(r->status(), status) << request.substr(0, 60);
    // The refusals carry a body except 417, and the 200 for OPTIONS has none either.
    EXPECT_EQ(r->body.empty(), status == 200 || status == 417);
  }
  // Most of these requests name the speech route, yet none may be logged as a numbered request:
  // they end before the pipeline.
  EXPECT_TRUE(p->log_lines("SpeechDiag").empty()) << p->log();
}

TEST(Listener, HeadDeadlineOnAFreshConnection) {
  auto p = start_service();
  auto c = connect();
  auto t0 = std::chrono::steady_clock::now();
  // The blank line that would end the head is never sent.
  ASSERT_TRUE(c->send("POST /audio-api/speech HTTP/1.1\r\nHost: box\r\n"));
  EXPECT_TRUE(c->closed_within(14s));  // closed without a reply byte
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 9500ms);
  EXPECT_LE(waited, 12s);
}

TEST(Listener, HeadDeadlineOnAKeptConnectionCountsFromTheNextRequest) {
  auto p = start_service();
  auto c = connect();
  ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: box\r\n\r\n"));
  ASSERT_TRUE(c->read_reply());
  // With a limit of about ten seconds, counting from the first reply would close the connection
  // some seven seconds after t0, below the 9500 ms asserted.
  std::this_thread::sleep_for(3s);  // idle time is not part of the next request's limit
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHo"));
  EXPECT_TRUE(c->closed_within(14s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 9500ms);
}

TEST(Listener, RefusalBeforeTheBodyIsRead) {
  auto p = start_service();
  // No "100 Continue" for a body the pipeline never reads; the connection closes instead.
  auto c = connect();
  ASSERT_TRUE(c->send("POST /audio-api/speech HTTP/1.1\r\nHost: box\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
  auto r = c->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c->closed_within(3s));

  // A small unread body is drained and the connection kept; a declared 256 KiB closes it.
  c = connect();
  // 262143 is one byte under 256 KiB, the largest body still drained. That the connection was kept
  // is shown by the next request, sent on the same one.
  ASSERT_TRUE(c->send("POST /audio-api/speech HTTP/1.1\r\nHost: box\r\nContent-Length: 262143\r\n\r\n" +
                      std::string(262143, 'x')));
  r = c->read_reply();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->header("Connection"));
  // No body byte follows: the declared length alone must decide that the connection closes.
  ASSERT_TRUE(c->send("POST /audio-api/speech HTTP/1.1\r\nHost: box\r\nContent-Length: 262144\r\n\r\n"));
  r = c->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 401);
  EXPECT_EQ(r->header("Connection"), "close");
}

TEST(Listener, FramingThatCouldHideARequestEndsTheConnection) {
  auto p = start_service();
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: box\r\n\r\n";
  // In the first case the length covers only "0\r\n", while chunked framing also takes the blank
  // line after it. Under either reading the hidden request is what remains on the connection.
  const std::string cases[] = {
      // Both framings: read as chunked, so the hidden request would come next on the connection.
      "POST /x HTTP/1.1\r\nHost: box\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden,
      // HTTP/1.0 kept alive with a chunked body: framed by its length, the chunk data holds a request.
      "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
      "4\r\n" + hidden + "\r\n0\r\n\r\n",
      "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + hidden,
  };
  for (const auto& request : cases) {
    SCOPED_TRACE(request.substr(0, 60));
    auto c = connect();
    ASSERT_TRUE(c->send(request));
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 404);
    // "close" for HTTP/1.1; for HTTP/1.0 the missing "keep-alive" says the same.
    EXPECT_EQ(r->header("Connection").value_or("close"), "close");
    std::string rest = c->read_until_close();
    EXPECT_EQ(rest.find("HTTP/1."), std::string::npos) << rest;  // the hidden request is never answered
  }
}

TEST(Pipeline, UnknownRoutesTakeNoNumber) {
  auto p = start_service();
  for (std::string line : {"GET /audio-api/speech", "POST /audio-api/speech/", "POST /audio-api/Speech",
                           "PUT /audio-api/speech", "POST /"}) {
    auto r = exchange(line + " HTTP/1.1\r\nHost: box\r\nX-VQ-User-ID: 7\r\n\r\n");
    ASSERT_TRUE(r) << line;
    // The pattern covers the whole head, so an extra header or another order fails. The length of
    // 36 is the JSON text plus its newline.
    EXPECT_TRUE(std::regex_match(r->head, std::regex("HTTP/1\\.1 404 Not Found\r\nContent-Type: application/json\r\n"
                                                     "Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                                     "\\d\\d:\\d\\d:\\d\\d GMT\r\nContent-Length: 36\r\n\r\n")))
        << r->head;
    EXPECT_EQ(r->body, "{\"error\":\"Unknown speech endpoint\"}\n");
  }
  EXPECT_TRUE(p->log_lines("SpeechDiag").empty());
  // The query is not part of the route match. This request gets number 1 although five were
  // refused before it, which shows that those took none.
  auto r = exchange("POST /audio-api/speech?x=1 HTTP/1.1\r\nHost: box\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 401);
  // The space after the number keeps request=10 and the like from matching.
  EXPECT_EQ(p->log_lines("request=1 ", 2).size(), 2u);
}

TEST(Pipeline, MissingUserGets401WithLinesOneAndSix) {
  auto p = start_service();
  for (std::string user : {"", "X-VQ-User-ID: \r\n", "x-vq-user-id:\r\n"}) {
    auto r = exchange("POST /audio-api/speech HTTP/1.1\r\nHost: box\r\n" + user + "Content-Length: 2\r\n\r\n{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), 401);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, "{\"error\":\"请先登录Tirrel\"}\n");
  }
  auto lines = p->log_lines("[SpeechDiag]", 6);
  ASSERT_EQ(lines.size(), 6u) << p->log();
  // The requests ran one after another, so their lines come in pairs: request 2 has indexes 2 and
  // 3.
  for (int n = 1; n <= 3; ++n) {
    std::string id = "request=" + std::to_string(n) + " ";
    EXPECT_TRUE(std::regex_match(lines[2 * n - 2], std::regex(R"(\S+ \S+ \[SpeechDiag\] )" + id + "stage=start")))
        << lines[2 * n - 2];
    EXPECT_TRUE(std::regex_match(lines[2 * n - 1],
                                 std::regex(R"(\S+ \S+ \[SpeechDiag\] )" + id +
                                            R"(stage=finished last_stage=start elapsed_ms=\d+)")))
        << lines[2 * n - 1];
  }
}

TEST(Pipeline, ConcurrentRequestsAreNumberedConsecutively) {
  auto p = start_service();
  constexpr int clients = 16;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      auto r = exchange("POST /audio-api/speech HTTP/1.1\r\nHost: box\r\n\r\n");
      if (r && r->status() == 401) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, clients);
  // Lines of different requests may interleave, so only the numbers are compared. A number given
  // twice collapses in the set and leaves a gap in 1 to 16, which fails the comparison.
  std::set<int> started, finished;
  for (const auto& l : p->log_lines("[SpeechDiag]", 2 * clients)) {
    std::smatch m;
    if (std::regex_search(l, m, std::regex(R"(request=(\d+) stage=start$)"))) started.insert(std::stoi(m[1]));
    if (std::regex_search(l, m, std::regex(R"(request=(\d+) stage=finished)"))) finished.insert(std::stoi(m[1]));
  }
  std::set<int> expected;
  for (int i = 1; i <= clients; ++i) expected.insert(i);
  EXPECT_EQ(started, expected);
  EXPECT_EQ(finished, expected);
}

}  // namespace
