// Under a service manager: a listener handed over on descriptor 3, the readiness and stop notices,
// and a restart on a listener that the manager (here, the test) keeps open throughout.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/e2e/box.hpp"

namespace {

using namespace e2e;
using namespace testing_support;

std::string streamAudio(std::size_t chunks) {
  std::string all;
  for (std::size_t i = 0; i < chunks; ++i) all += piece(i);
  return all;
}

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) ::close(fd);
  }
};

class ServiceManager : public BoxTest {
 protected:
  static constexpr std::size_t streamChunks = 20;
  static constexpr auto streamGap = 100ms;  // the stream lasts two seconds

  // A model that streams for two seconds when asked for "long", and answers anything else with
  // one short piece of audio at once.
  void startModel() {
    std::string error;
    testing_support::server_options at;
    at.address = modelHost;
    model = stand_in_server::start(at, [](const recorded_request& r, wire_channel& ch) {
      bool long_one = r.body.find("long") != std::string::npos;
      ch.send("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (std::size_t i = 0; i < (long_one ? streamChunks : 1); ++i)
        if (!ch.send(chunk(piece(i))) || (long_one && !ch.pause(streamGap)))
          return testing_support::handler_result(scripted{});
      ch.send("0\r\n\r\n");
      return testing_support::handler_result(scripted{true});
    }, &error);
    ASSERT_TRUE(model) << error;
    lookups("demo", "http://" + model->authority() + "/v1", "k1");
  }

  std::map<std::string, std::string> environment() const {
    return {{"ONDREL_BOX_DOMAIN", boxDomain},
            {"HTTP_PROXY", forward->url()},
            {"HTTPS_PROXY", forward->url()},
            {"NOTIFY_SOCKET", notify.path()}};
  }

  // Log lines of the service's numbered requests: the first and the last of each.
  static std::size_t numbered(const service_process& s) { return s.log_lines(" stage=start").size(); }
  static std::size_t finished(const service_process& s) { return s.log_lines(" stage=finished").size(); }

  notify_socket notify;
  std::unique_ptr<stand_in_server> model;
};

TEST_F(ServiceManager, ReadyOnceListeningAndStoppingWhenTheStopBegins) {
  auto service = std::make_unique<service_process>(std::map<std::string, std::string>{
      {"ONDREL_BOX_DOMAIN", boxDomain}, {"NOTIFY_SOCKET", notify.path()}});
  ASSERT_TRUE(notify.wait_for("READY=1", 10s)) << service->log();
  // Ready means served: no retry, no waiting for the port.
  raw_connection c("127.0.0.1", 8080, 5s);
  ASSERT_TRUE(c.send("GET /other HTTP/1.1\r\nHost: box\r\n\r\n"));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 404);

  EXPECT_FALSE(notify.next(200ms)) << "nothing more before the stop";
  service->send_signal(SIGTERM);
  EXPECT_TRUE(notify.wait_for("STOPPING=1", 5s)) << service->log();
  EXPECT_EQ(service->wait_exit(10s), 0) << service->log();
}

// What was handed over, and to whom, decides the listener: the handed socket (on port 8081 here)
// only when LISTEN_PID names the service; otherwise the service binds 8080 itself.
TEST_F(ServiceManager, TheHandedListenerIsUsedOnlyWhenItIsMeantForTheService) {
  struct row {
    const char* what;
    int type;  // SOCK_STREAM listening on 8081, or SOCK_DGRAM
    bool for_this_process;
    const char* log_line;  // expected in the log
    std::optional<int> exit_status;  // nullopt: the service serves
  };
  const row rows[] = {
      {"a listener meant for the service", SOCK_STREAM, true, "listening on [::]:8081 (socket passed by the service manager)", {}},
      {"a listener meant for another process", SOCK_STREAM, false, "listening on [::]:8080", {}},
      {"a datagram socket", SOCK_DGRAM, true, "not a listening TCP socket", 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fd_closer handed{r.type == SOCK_STREAM ? listen_everywhere(8081) : ::socket(AF_INET6, SOCK_DGRAM, 0)};
    ASSERT_GE(handed.fd, 0);
    service_process service(std::map<std::string, std::string>{{"ONDREL_BOX_DOMAIN", boxDomain}}, std::nullopt,
                            service_process::handover{handed.fd, r.for_this_process});
    if (r.exit_status) {
      EXPECT_EQ(service.wait_exit(10s), *r.exit_status) << service.log();
      EXPECT_EQ(service.log_lines(r.log_line).size(), 1u) << service.log();
      continue;
    }
    auto lines = service.log_lines("listening on", 1, 10s);
    ASSERT_EQ(lines.size(), 1u) << service.log();
    EXPECT_TRUE(lines[0].ends_with(r.log_line)) << lines[0];
    std::uint16_t port = r.for_this_process ? 8081 : 8080;
    raw_connection c("127.0.0.1", port, 5s);
    ASSERT_TRUE(c.send("GET /other HTTP/1.1\r\nHost: box\r\n\r\n"));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status(), 404);
    service.send_signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(10s), 0) << service.log();
  }
}

// A setting the service cannot start with, under socket activation: the clients already waiting
// on the handed listener are closed at once (none is left to start the service again), the
// process exits 1 with the setting's line, and the listener stays the manager's, still listening.
TEST_F(ServiceManager, ASettingErrorClosesTheConnectionsWaitingOnTheHandedListener) {
  struct row {
    const char* what;
    std::map<std::string, std::string> env;
    const char* log_line;
  };
  const row rows[] = {
      {"no domain", {}, "ONDREL_BOX_DOMAIN is required"},
      {"an invalid domain", {{"ONDREL_BOX_DOMAIN", "my box"}}, "ONDREL_BOX_DOMAIN is required"},
      {"an invalid silence limit", {{"ONDREL_BOX_DOMAIN", boxDomain}, {"SPEECH_SEND_TIMEOUT", "0"}},
       "SPEECH_SEND_TIMEOUT must be a whole number of seconds from 1 to 86400"},
  };
  constexpr unsigned clients = 3;
  auto queue_reaches = [](int fd, unsigned n) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (accept_queue_length(fd) != n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return accept_queue_length(fd) == n;
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fd_closer listener{listen_everywhere(8080)};
    ASSERT_GE(listener.fd, 0);
    std::vector<std::unique_ptr<raw_connection>> waiting;
    for (unsigned i = 0; i < clients; ++i) {
      waiting.push_back(std::make_unique<raw_connection>("127.0.0.1", 8080, 5s));
      ASSERT_TRUE(waiting.back()->send("GET /other HTTP/1.1\r\nHost: box\r\n\r\n"));
    }
    ASSERT_TRUE(queue_reaches(listener.fd, clients));

    service_process service(r.env, std::nullopt, service_process::handover{listener.fd});
    EXPECT_EQ(service.wait_exit(10s), 1) << service.log();
    EXPECT_EQ(service.log_lines(r.log_line).size(), 1u) << service.log();
    for (auto& c : waiting) EXPECT_TRUE(c->closed_within(2s)) << "a waiting client was left waiting";
    EXPECT_EQ(accept_queue_length(listener.fd), 0u);

    raw_connection later("127.0.0.1", 8080, 5s);
    EXPECT_TRUE(queue_reaches(listener.fd, 1)) << "the listener no longer takes connections";
  }
}

// The whole switch as a service manager runs it: SIGTERM, the drain, and the next process on the
// same socket, with a stream and a steady run of short requests going all along.
TEST_F(ServiceManager, ARestartOnTheHeldListenerLosesNothing) {
  startModel();
  fd_closer listener{listen_everywhere(8080)};
  ASSERT_GE(listener.fd, 0);
  auto first = std::make_unique<service_process>(environment(), std::nullopt, service_process::handover{listener.fd});
  ASSERT_TRUE(notify.wait_for("READY=1", 10s)) << first->log();
  EXPECT_EQ(first->log_lines("(socket passed by the service manager)").size(), 1u) << first->log();

  // The stream, under way before the stop.
  raw_connection stream("127.0.0.1", 8080, 30s);
  ASSERT_TRUE(stream.send(speechRequest(R"({"input":"long"})", "X-VQ-USER-TICKET: t1\r\n")));
  std::string streamed;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (streamed.find(piece(0)) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    streamed += stream.read_some(200ms);
  ASSERT_NE(streamed.find(piece(0)), std::string::npos) << first->log();

  // A connection the first process has accepted, whose request comes only after the stop.
  raw_connection early("127.0.0.1", 8080, 20s);
  deadline = std::chrono::steady_clock::now() + 5s;
  while (accept_queue_length(listener.fd).value_or(1) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(accept_queue_length(listener.fd), 0u) << "the first process did not accept";

  // Short requests, one after another on fresh connections, from six clients.
  struct outcome {
    bool ok;
    std::chrono::steady_clock::time_point sent;
    std::chrono::milliseconds took;
    std::string failure;
  };
  std::mutex outcomes_mutex;
  std::vector<outcome> outcomes;
  std::atomic<bool> running{true};
  std::atomic<unsigned> deepest_backlog{0};
  auto client = [&] {
    while (running) {
      auto sent = std::chrono::steady_clock::now();
      raw_connection c("127.0.0.1", 8080, 20s);
      std::string failure;
      if (!c.send(speechRequest(R"({"input":"short"})", "X-VQ-USER-TICKET: t1\r\n"))) failure = "send failed";
      auto r = failure.empty() ? c.read_reply() : std::nullopt;
      if (failure.empty() && !r) failure = "no reply";
      if (r && r->status() != 200) failure = "status " + std::to_string(r->status()) + ": " + r->body;
      if (r && r->status() == 200 && r->body != piece(0)) failure = "wrong audio";
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
      std::lock_guard lock(outcomes_mutex);
      outcomes.push_back({failure.empty(), sent, took, failure});
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) clients.emplace_back(client);
  std::thread sampler([&] {
    while (running) {
      unsigned depth = accept_queue_length(listener.fd).value_or(0);
      if (depth > deepest_backlog) deepest_backlog = depth;
      std::this_thread::sleep_for(2ms);
    }
  });
  auto stop_clients = [&] {
    running = false;
    for (auto& t : clients) t.join();
    sampler.join();
  };

  std::this_thread::sleep_for(300ms);
  auto signalled = std::chrono::steady_clock::now();
  first->send_signal(SIGTERM);
  EXPECT_TRUE(notify.wait_for("STOPPING=1", 5s)) << first->log();

  ASSERT_TRUE(early.send("GET /other HTTP/1.1\r\nHost: box\r\n\r\n"));
  auto early_reply = early.read_reply();
  ASSERT_TRUE(early_reply) << "the accepted connection was dropped at the stop";
  EXPECT_EQ(early_reply->status(), 404);
  EXPECT_EQ(early_reply->header("Connection"), "close");
  EXPECT_TRUE(early.closed_within(2s));

  auto exit_status = first->wait_exit(20s);
  auto exited = std::chrono::steady_clock::now();
  if (!exit_status) stop_clients();
  ASSERT_EQ(exit_status, 0) << first->log();
  streamed += stream.read_until_close();
  auto end_of_head = streamed.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos);
  auto audio = testing_support::dechunk(std::string_view(streamed).substr(end_of_head + 4));
  EXPECT_TRUE(audio.ended && audio.data == streamAudio(streamChunks)) << "the stream was cut short";

  auto second = std::make_unique<service_process>(environment(), std::nullopt, service_process::handover{listener.fd});
  bool second_ready = notify.wait_for("READY=1", 10s);
  auto ready = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(300ms);
  stop_clients();
  ASSERT_TRUE(second_ready) << second->log();

  // Every request answered, whichever process took it; the ones sent during the switch waited in
  // the backlog.
  std::size_t failed = 0, during_switch = 0;
  std::chrono::milliseconds longest{0};
  for (const auto& o : outcomes) {
    if (!o.ok) ++failed;
    EXPECT_TRUE(o.ok) << o.failure;
    if (o.sent >= signalled && o.sent <= ready) ++during_switch;
    longest = std::max(longest, o.took);
  }
  EXPECT_EQ(failed, 0u);
  EXPECT_GT(during_switch, 0u);

  // Every request the first process numbered has its last line; the second one serves; between
  // them each request was numbered once (the short ones, the stream and nothing else).
  std::size_t first_numbered = numbered(*first), second_numbered = numbered(*second);
  EXPECT_EQ(finished(*first), first_numbered) << first->log();
  EXPECT_GT(second_numbered, 0u) << second->log();
  second->send_signal(SIGTERM);
  EXPECT_EQ(second->wait_exit(10s), 0) << second->log();
  EXPECT_EQ(finished(*second), second_numbered) << second->log();
  EXPECT_EQ(first_numbered + second_numbered, outcomes.size() + 1);

  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("restart: %zu requests (%zu sent during the switch), %zu failed; drain %lld ms, "
              "gap without a process %lld ms, longest request %lld ms, deepest backlog %u\n",
              outcomes.size(), during_switch, failed, static_cast<long long>(ms(exited - signalled)),
              static_cast<long long>(ms(ready - exited)), static_cast<long long>(longest.count()),
              deepest_backlog.load());
}

}  // namespace
