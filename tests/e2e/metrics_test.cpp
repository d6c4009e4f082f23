// The metrics listener of the real binary: scraped by a real Prometheus server after a relayed
// request, a refusal and a cut stream, its page checked by promtool; nothing listens without
// the setting, and a bad setting stops the start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "tests/e2e/box.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

const std::string metricsAt = "127.0.0.1:9464";
constexpr std::uint16_t prometheusPort = 9090;

// Prometheus and promtool: installed, or Debian's package unpacked by scripts/bootstrap.
struct prometheusTools {
  std::string server, promtool;
};

std::optional<prometheusTools> findPrometheus() {
  for (std::string dir : {std::string("/usr/bin"), std::string(SPEECH_TOOLS_DIR) + "/prometheus/usr/bin"}) {
    prometheusTools t{dir + "/prometheus", dir + "/promtool"};
    if (::access(t.server.c_str(), X_OK) == 0 && ::access(t.promtool.c_str(), X_OK) == 0) return t;
  }
  return std::nullopt;
}

// A program this test starts, its output in `log`; ended by its process ID when the test ends.
class child {
 public:
  child(std::vector<std::string> args, const std::string& log, const std::string& input = "/dev/null") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(in);
  }
  ~child() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    if (!wait(10s)) {
      ::kill(pid_, SIGKILL);
      wait(5s);
    }
  }
  std::optional<int> wait(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; !status_ && std::chrono::steady_clock::now() < end;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string queryEncode(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += {'%', hex[c >> 4], hex[c & 15]};
  }
  return out;
}

// A Prometheus server on this namespace's loopback, scraping the service every second into a
// storage folder of the test's own.
class prometheusServer {
 public:
  prometheusServer(const prometheusTools& tools, const std::filesystem::path& dir) : dir_(dir) {
    std::ofstream(dir / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                             "scrape_configs:\n  - job_name: speech\n    static_configs:\n"
                                             "      - targets: ['" << metricsAt << "']\n";
    process_.emplace(std::vector<std::string>{tools.server, "--config.file=" + (dir / "prometheus.yml").string(),
                                              "--storage.tsdb.path=" + (dir / "data").string(),
                                              "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
                     (dir / "prometheus.log").string());
  }
  std::string log() const { return readFile(dir_ / "prometheus.log"); }

  bool waitReady(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (auto r = get("/-/ready"); r && r->status() == 200) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // The value of a query that gives one number, or nullopt when it gives none (yet).
  std::optional<double> value(const std::string& promql) {
    auto r = get("/api/v1/query?query=" + queryEncode(promql));
    if (!r || r->status() != 200) return std::nullopt;
    static const std::regex sample(R"re("value":\[[^,\]]+,"([^"]+)"\])re");
    std::smatch m;
    if (!std::regex_search(r->body, m, sample)) return std::nullopt;
    return std::stod(m[1]);
  }

  // Waits for `promql` to give `expected`; returns the last value seen.
  std::optional<double> waitFor(const std::string& promql, double expected, std::chrono::milliseconds limit) {
    std::optional<double> v;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if ((v = value(promql)) && *v == expected) break;
      std::this_thread::sleep_for(250ms);
    }
    return v;
  }

 private:
  std::optional<raw_reply> get(const std::string& target) {
    raw_connection c("127.0.0.1", prometheusPort, 5s);
    if (!c.connected() || !c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
      return std::nullopt;
    return c.read_reply();
  }

  std::filesystem::path dir_;
  std::optional<child> process_;
};

std::optional<raw_reply> scrape(const std::string& target = "/metrics") {
  raw_connection c("127.0.0.1", 9464, 5s);
  if (!c.connected() || !c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return std::nullopt;
  return c.read_reply();
}

class Metrics : public e2e::BoxTest {
 protected:
  // A model that sends 3000 bytes of audio, or, asked for "cut", the head and 5000 bytes of a
  // 100,000-byte body before it closes the connection.
  void startModel() {
    server_options at;
    at.address = e2e::modelHost;
    std::string error;
    model = stand_in_server::start(at, [](const recorded_request& q, wire_channel& ch) -> handler_result {
      if (q.body.find("cut") == std::string::npos) {
        stand_in_reply r;
        r.headers.push_back(header_field{"Content-Type", "audio/wav"});
        r.body = std::string(3000, 'a');
        return r;
      }
      ch.send("HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'b'));
      return scripted{};
    }, &error);
    ASSERT_TRUE(model) << error;
    lookups("demo", "http://" + model->authority() + "/v1", apiKey);
  }

  const std::string apiKey = "key-metrics-7Q";
  const std::string ticketValue = "ticket-metrics-9Z";
  std::unique_ptr<stand_in_server> model;
};

TEST_F(Metrics, PrometheusCountsEachEnding) {
  auto tools = findPrometheus();
  if (!tools) GTEST_SKIP() << "no Prometheus: neither /usr/bin/prometheus and promtool nor " SPEECH_TOOLS_DIR
                              "/prometheus (scripts/bootstrap unpacks Debian's package there)";
  startModel();
  if (HasFatalFailure()) return;
  auto service = startService({{"SPEECH_METRICS_LISTEN", metricsAt}});
  ASSERT_TRUE(service->log_lines("metrics on " + metricsAt, 1).size() == 1) << service->log();
  prometheusServer prometheus(*tools, dir.path());
  ASSERT_TRUE(prometheus.waitReady(60s)) << prometheus.log();

  std::string credentials = "X-VQ-USER-TICKET: " + ticketValue + "\r\n";
  raw_connection other("127.0.0.1", 8080, 10s);
  other.send("GET /elsewhere HTTP/1.1\r\nHost: " + e2e::boxDomain + "\r\n\r\n");
  auto notFound = other.read_reply();
  ASSERT_TRUE(notFound && notFound->status() == 404);
  auto relayed = say(R"({"input":"hello"})", credentials);
  ASSERT_TRUE(relayed && relayed->status() == 200 && relayed->body.size() == 3000) << service->log();
  auto refused = say(R"({"input":"hello"})", "");  // no credentials for the deployment list
  ASSERT_TRUE(refused && refused->status() == 503) << service->log();
  raw_connection cut("127.0.0.1", 8080, 20s);
  cut.send(e2e::BoxTest::speechRequest(R"({"input":"cut"})", credentials));
  std::string partial = cut.read_until_close();
  ASSERT_TRUE(partial.starts_with("HTTP/1.1 200 ")) << partial.substr(0, 200);
  ASSERT_EQ(service->log_lines("stage=finished", 3, 10s).size(), 3u) << service->log();

  // Every figure below was counted before the third request ended.
  ASSERT_EQ(prometheus.waitFor(R"(sum(speech_stage_seconds_count{stage="finished"}))", 3, 30s), 3)
      << prometheus.log();
  struct {
    const char* promql;
    double expected;
  } figures[] = {
      {R"(up{job="speech"})", 1},
      {R"(sum(speech_requests_total{outcome="relayed",status="200"}))", 1},
      {R"(sum(speech_requests_total{outcome="refused",status="503"}))", 1},
      {R"(sum(speech_requests_total{outcome="cut",status="200"}))", 1},
      {R"(sum(speech_requests_total))", 3},
      {"speech_unknown_route_total", 1},
      {"speech_requests_in_flight", 0},
      {"speech_audio_bytes_total", 3000 + 5000},
      {R"(sum(speech_stage_seconds_count{stage="deployment_response"}))", 2},
      {R"(sum(speech_stage_seconds_count{stage="deployment_selected"}))", 2},
      {R"(sum(speech_stage_seconds_count{stage="model_response"}))", 2},
      {R"(sum(speech_stage_seconds_count{stage="audio_received"}))", 2},
      {R"(sum(speech_stage_seconds_bucket{stage="finished",le="+Inf"}))", 3},
      {R"(count(speech_outbound_connections_opened_total{kind="lookup"} >= 1))", 1},
      {R"(count(speech_outbound_connections_opened_total{kind="model"} >= 1))", 1},
      {"speech_accept_waits_total", 0},
      {"count(process_start_time_seconds <= time() and process_start_time_seconds > time() - 600)", 1},
      {"count(process_open_fds > 0 and process_max_fds >= process_open_fds)", 1},
      {"count(process_resident_memory_bytes > 0)", 1},
  };
  for (const auto& f : figures) EXPECT_EQ(prometheus.value(f.promql), f.expected) << f.promql;

  auto page = scrape();
  ASSERT_TRUE(page && page->status() == 200);
  EXPECT_EQ(page->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const std::string& secret : {apiKey, ticketValue, e2e::modelHost, std::string("\"42\""), std::string("\"d1\"")})
    EXPECT_EQ(page->body.find(secret), std::string::npos) << secret << " is on the page";
  std::ofstream(dir.path() / "page.txt") << page->body;
  child check({tools->promtool, "check", "metrics"}, (dir.path() / "promtool.out").string(),
              (dir.path() / "page.txt").string());
  EXPECT_EQ(check.wait(30s), 0);
  EXPECT_EQ(readFile(dir.path() / "promtool.out"), "") << page->body;
}

// The sockets the service listens on: its descriptors that are listening TCP sockets (state 0A)
// or listening socket files (flag __SO_ACCEPTCON) in its network namespace. A connection it has
// accepted, such as the harness's probe that it listens, is not one of them.
std::size_t listenersOf(pid_t pid) {
  std::set<std::string> inodes;
  std::string proc = "/proc/" + std::to_string(pid);
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::size_t n = 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line, sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    std::getline(in, line);
    while (in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode) {
      if (state == "0A" && inodes.count(inode)) ++n;
      std::getline(in, line);
    }
  }
  std::ifstream unix(proc + "/net/unix");
  std::string line, num, refs, protocol, flags, type, st, inode;
  std::getline(unix, line);
  while (unix >> num >> refs >> protocol >> flags >> type >> st >> inode) {
    if (flags == "00010000" && inodes.count(inode)) ++n;
    std::getline(unix, line);
  }
  return n;
}

TEST_F(Metrics, ListensOnlyWhenAskedTo) {
  lookups("demo", "http://" + e2e::modelHost + ":9/v1", "k1");
  struct {
    std::optional<std::string> setting;
    std::size_t listeners;
  } cases[] = {{std::nullopt, 1}, {"", 1}, {metricsAt, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? "'" + *c.setting + "'" : "unset");
    std::map<std::string, std::string> env;
    if (c.setting) env["SPEECH_METRICS_LISTEN"] = *c.setting;
    auto service = startService(env);
    EXPECT_EQ(listenersOf(service->pid()), c.listeners);
    EXPECT_EQ(scrape().has_value(), c.listeners == 2);
  }
}

// A socket file left by an earlier run is replaced, and the page is served through it.
TEST_F(Metrics, ServesOnASocketFile) {
  lookups("demo", "http://" + e2e::modelHost + ":9/v1", "k1");
  std::string path = (dir.path() / "metrics.sock").string();
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  path.copy(at.sun_path, sizeof at.sun_path - 1);
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ::close(stale);
  auto service = startService({{"SPEECH_METRICS_LISTEN", "unix:" + path}});
  for (auto [target, status] : {std::pair{"/metrics", 200}, std::pair{"/", 404}}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << service->log();
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string request = std::string("GET ") + target + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), ssize_t(request.size()));
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(status) + " ")) << reply;
    if (status == 200) {
      EXPECT_NE(reply.find("\nspeech_requests_in_flight 0\n"), std::string::npos) << reply;
    }
  }
}

// A sample's value on a page of the text format, or nullopt.
std::optional<double> sample(const std::string& page, const std::string& name) {
  auto at = page.find("\n" + name + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(page.substr(at + name.size() + 2));
}

// With 200 descriptors the budget is 136, and a connection yet to send its request counts twice
// (itself and the model connection it will open): 68 are accepted, the rest wait in the backlog.
// Accepting waits once, however often it looks again meanwhile.
TEST_F(Metrics, BrowserConnectionsAndAcceptWaits) {
  e2e::service_process service({{"ONDREL_BOX_DOMAIN", e2e::boxDomain}, {"SPEECH_METRICS_LISTEN", metricsAt}},
                               e2e::service_process::descriptor_limits{200, 200});
  ASSERT_TRUE(service.wait_listening()) << service.log();
  // The probe that saw it listening holds a place in the budget until the service has read its
  // end; the figures below count from none open.
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    auto page = scrape();
    if (page && sample(page->body, "speech_browser_connections") == 0) break;
    std::this_thread::sleep_for(20ms);
  }
  // Requests, from here on, must come within the 10 s a fresh connection is given for its head.
  std::vector<std::unique_ptr<raw_connection>> browsers;
  for (int i = 0; i < 100; ++i) {
    browsers.push_back(std::make_unique<raw_connection>("127.0.0.1", 8080, 5s));
    ASSERT_TRUE(browsers.back()->connected());
  }
  std::optional<double> open, waits;
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    auto page = scrape();
    ASSERT_TRUE(page && page->status() == 200);
    open = sample(page->body, "speech_browser_connections");
    waits = sample(page->body, "speech_accept_waits_total");
    if (open == 68) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(open, 68);
  EXPECT_EQ(waits, 1);
  std::this_thread::sleep_for(500ms);  // the budget is looked at again every 100 ms
  auto later = scrape();
  ASSERT_TRUE(later);
  EXPECT_EQ(sample(later->body, "speech_accept_waits_total"), 1);
}

TEST_F(Metrics, ABadSettingStopsTheStart) {
  lookups("demo", "http://" + e2e::modelHost + ":9/v1", "k1");
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in busy{};
  busy.sin_family = AF_INET;
  busy.sin_port = htons(9465);
  busy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&busy), sizeof busy), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  std::string file = (dir.path() / "notes.txt").string();
  std::ofstream(file) << "not a socket";
  const std::string cases[] = {
      "9464", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "localhost:9464", "::1:9464", "[::1]",
      "unix:metrics.sock",
      // Well formed, but nothing can listen there.
      "10.99.0.1:9464", "127.0.0.1:9465", "unix:" + file, "unix:" + (dir.path() / "none" / "m.sock").string()};
  for (const auto& value : cases) {
    SCOPED_TRACE(value);
    std::map<std::string, std::string> env{{"ONDREL_BOX_DOMAIN", e2e::boxDomain},
                                           {"SPEECH_METRICS_LISTEN", value}};
    e2e::service_process service(env);
    EXPECT_EQ(service.wait_exit(10s), 1) << service.log();
    auto lines = service.log_lines("SPEECH_METRICS_LISTEN");
    EXPECT_EQ(lines.size(), 1u) << service.log();
  }
  EXPECT_EQ(readFile(file), "not a socket");
  ::close(taken);
}

}  // namespace
