// A bounded fault soak of the speech relay: the real binary in a network namespace of its own, a
// few browsers sending read-aloud requests while the lookups, the model and the browsers themselves
// misbehave. Every reply is judged by its framing; at the end the log must close every numbered
// request exactly once, the process must be back to its descriptors and memory, still answer, and
// stop cleanly on SIGTERM.
//
//   speech-soak [--seconds N] [--max-requests N] [--threads N] [--seed N] [--pause-ms N]
//
// The traffic ends after --seconds or --max-requests, whichever comes first; the stand-ins keep a
// record of every request (a few KiB each), so the cap also bounds the soak's own memory.
//
// Needs root (or CAP_SYS_ADMIN) for the namespace. Exit status 0 when every check passed.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.hpp"
#include "tests/soak/traffic.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process_status.hpp"
#include "tests/support/stand_in_proxy.hpp"

namespace {

using namespace std::chrono_literals;
using namespace soak;
using steady = std::chrono::steady_clock;

constexpr std::size_t descriptor_slack = 8;  // idle pooled outbound connections may outlive the traffic
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps freed memory in quarantine (bounded for the service below) before reuse.
constexpr std::size_t quarantine_mib = 16;
constexpr std::size_t memory_slack_kib = (8 + quarantine_mib) * 1024;
#else
constexpr std::size_t memory_slack_kib = 8 * 1024;
#endif

struct options {
  std::chrono::seconds traffic{30};
  std::uint64_t max_requests = 60000;
  unsigned threads = 8;
  std::uint64_t seed = 1;
  std::chrono::milliseconds pause{0};  // a browser's mean pause between requests
};

std::optional<options> parse_options(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    char* end = nullptr;
    unsigned long long v = std::strtoull(argv[++i], &end, 10);
    if (*end != '\0') return std::nullopt;
    if (arg == "--seconds") o.traffic = std::chrono::seconds(v);
    else if (arg == "--max-requests" && v >= 1) o.max_requests = v;
    else if (arg == "--threads" && v >= 1 && v <= 64) o.threads = static_cast<unsigned>(v);
    else if (arg == "--seed") o.seed = v;
    else if (arg == "--pause-ms") o.pause = std::chrono::milliseconds(v);
    else return std::nullopt;
  }
  return o;
}

double seconds_since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// The [SpeechDiag] lines of the service's log, by request number.
struct diag_log {
  std::map<std::uint64_t, std::size_t> starts, finishes;
  std::vector<std::string> disorder;  // a line of a request after its line 6, or before its line 1
  std::size_t sanitizer_reports = 0;
  std::size_t relay_read_failures = 0;
};

diag_log read_diag(const std::string& log) {
  diag_log d;
  const std::string tag = "[SpeechDiag] request=";
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("AddressSanitizer") != std::string::npos || line.find("LeakSanitizer") != std::string::npos ||
        line.find("runtime error:") != std::string::npos)
      ++d.sanitizer_reports;
    if (line.find("speech relay: reading the model's reply failed") != std::string::npos) ++d.relay_read_failures;
    auto at = line.find(tag);
    if (at == std::string::npos) continue;
    const char* p = line.c_str() + at + tag.size();
    char* end = nullptr;
    std::uint64_t n = std::strtoull(p, &end, 10);
    std::string_view rest(end);
    bool start = rest.starts_with(" stage=start");
    if (d.finishes.count(n) || (!start && !d.starts.count(n))) d.disorder.push_back(line);
    if (start) ++d.starts[n];
    if (rest.starts_with(" stage=finished ")) ++d.finishes[n];
  }
  return d;
}

std::string lines_of(const std::string& log, std::uint64_t number) {
  std::string needle = "[SpeechDiag] request=" + std::to_string(number) + " ", out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out += "\n      " + line;
  return out.empty() ? "\n      (no lines)" : out;
}

struct world {
  plan_book book;
  findings problems;
  tally counts;
  std::atomic<std::uint64_t> next_id{1};
  std::unique_ptr<testing_support::stand_in_server> model;
  std::unique_ptr<testing_support::stand_in_proxy> lookups;
  std::unique_ptr<e2e::service_process> service;  // last: stopped before the stand-ins

  void run(browser& b, std::mt19937_64& rng, scenario kind) {
    plan p = make_plan(rng, next_id++, kind);
    book.add(p);
    b.run(p);
  }
};

// The browsers at work: in the warm-up each sends every scenario once, in an order of its own;
// afterwards they draw scenarios by weight until `until`, or until the plan numbered `last` is out.
void drive(world& w, const options& o, bool warm_up, steady::time_point until, std::uint64_t last) {
  std::vector<std::thread> browsers;
  for (unsigned t = 0; t < o.threads; ++t)
    browsers.emplace_back([&w, &o, warm_up, until, last, t] {
      std::mt19937_64 rng(o.seed * 1000003 + t * 7919 + (warm_up ? 0 : 1));
      browser b(w.problems, w.counts);
      if (warm_up) {
        std::vector<scenario> all;
        for (std::size_t s = 0; s < scenario_count; ++s) all.push_back(static_cast<scenario>(s));
        std::shuffle(all.begin(), all.end(), rng);
        for (scenario s : all) w.run(b, rng, s);
        return;
      }
      while (steady::now() < until && w.next_id <= last) {
        w.run(b, rng, pick_scenario(rng));
        if (o.pause > 0ms)
          std::this_thread::sleep_for(o.pause * std::uniform_real_distribution<double>(0.5, 1.5)(rng));
      }
    });
  for (auto& t : browsers) t.join();
}

// Waits, up to `limit`, until every request whose head went out has its line 1 and its line 6,
// then until the service's descriptors have held still for a second.
void settle(world& w, std::chrono::milliseconds limit) {
  auto deadline = steady::now() + limit;
  while (steady::now() < deadline) {
    diag_log d = read_diag(w.service->log());
    if (d.starts.size() >= w.counts.heads_sent && d.finishes.size() >= d.starts.size()) break;
    std::this_thread::sleep_for(100ms);
  }
  std::size_t last = open_descriptors(w.service->pid());
  auto still_since = steady::now();
  while (steady::now() < deadline && steady::now() - still_since < 1s) {
    std::this_thread::sleep_for(100ms);
    std::size_t now = open_descriptors(w.service->pid());
    if (now != last) {
      last = now;
      still_since = steady::now();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = parse_options(argc, argv);
  if (!opt) {
    std::fprintf(stderr, "usage: %s [--seconds N] [--max-requests N] [--threads 1-64] [--seed N] [--pause-ms N]\n", argv[0]);
    return 2;
  }
  // Before any thread exists, so every thread lives in the private network.
  if (auto err = testing_support::enter_private_network()) {
    std::fprintf(stderr, "cannot create a private network namespace (run as root): %s\n", err->c_str());
    return 1;
  }
  if (!testing_support::add_loopback_address(model_host + "/32")) {
    std::fprintf(stderr, "cannot add %s to the loopback\n", model_host.c_str());
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);

  world w;
  std::string error;
  testing_support::server_options at;
  at.address = model_host;
  w.model = testing_support::stand_in_server::start(
      at, [&w](const auto& q, auto& ch) { return answer_model(q, ch, w.book, w.problems, w.counts); }, &error);
  if (!w.model) {
    std::fprintf(stderr, "model stand-in: %s\n", error.c_str());
    return 1;
  }
  testing_support::proxy_options po;  // no routes: every lookup is answered by the fallback itself
  po.fallback = [&w, port = w.model->port()](const auto& q, auto& ch) {
    return answer_lookup(q, ch, w.book, port, w.problems);
  };
  w.lookups = testing_support::stand_in_proxy::start(po, &error);
  if (!w.lookups) {
    std::fprintf(stderr, "lookup stand-in: %s\n", error.c_str());
    return 1;
  }
  std::map<std::string, std::string> env{{"ONDREL_BOX_DOMAIN", box_domain}, {"HTTP_PROXY", w.lookups->url()}};
#if defined(__SANITIZE_ADDRESS__)
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=" + std::to_string(quarantine_mib);
#endif
  w.service = std::make_unique<e2e::service_process>(env);
  if (!w.service->wait_listening()) {
    std::fprintf(stderr, "the service did not start listening:\n%s\n", w.service->log().c_str());
    return 1;
  }
  const pid_t pid = w.service->pid();

  auto began = steady::now();
  drive(w, *opt, true, {}, 0);
  settle(w, 20s);
  const double warm_up_seconds = seconds_since(began);
  const std::size_t base_fds = open_descriptors(pid);
  const std::size_t base_rss = testing_support::status_kib(pid, "VmRSS").value_or(0);
  const std::size_t warm_up_requests = w.next_id - 1;

  auto traffic_began = steady::now();
  drive(w, *opt, false, traffic_began + opt->traffic, warm_up_requests + opt->max_requests);
  const double traffic_seconds = seconds_since(traffic_began);
  const std::size_t traffic_requests = w.next_id - 1 - warm_up_requests;

  auto settle_began = steady::now();
  settle(w, 20s);
  std::size_t fds = open_descriptors(pid);
  for (auto deadline = steady::now() + 10s; fds > base_fds + descriptor_slack && steady::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    fds = open_descriptors(pid);
  }
  const double settle_seconds = seconds_since(settle_began);
  const std::size_t rss = testing_support::status_kib(pid, "VmRSS").value_or(0);
  if (fds > base_fds + descriptor_slack)
    w.problems.add("descriptors: " + std::to_string(fds) + " open 10 s after the traffic, " +
                   std::to_string(base_fds) + " after the warm-up");
  if (rss > base_rss + memory_slack_kib)
    w.problems.add("memory: VmRSS " + std::to_string(rss) + " KiB after the traffic, " + std::to_string(base_rss) +
                   " KiB after the warm-up");

  // Still serving after all that.
  std::size_t audio_before = w.counts.audio;
  {
    std::mt19937_64 rng(opt->seed);
    browser b(w.problems, w.counts);
    w.run(b, rng, scenario::read_aloud);
  }
  if (w.counts.audio != audio_before + 1) w.problems.add("the service did not answer a read-aloud after the soak");

  w.service->send_signal(SIGTERM);
  std::optional<int> status = w.service->wait_exit(40s);
  if (status != 0)
    w.problems.add("stop: SIGTERM ended the service with " + (status ? "status " + std::to_string(*status) : "no exit within 40 s"));

  // The log, complete now that the service has exited.
  const std::string log = w.service->log();
  diag_log d = read_diag(log);
  std::size_t sent = w.counts.heads_sent, line6 = 0, broken = 0;
  for (const auto& [n, c] : d.finishes) line6 += c;
  if (d.starts.size() != sent)
    w.problems.add("log: " + std::to_string(d.starts.size()) + " numbered requests for " + std::to_string(sent) +
                   " requests sent");
  std::uint64_t highest = std::max(d.starts.empty() ? 0 : d.starts.rbegin()->first,
                                   d.finishes.empty() ? 0 : d.finishes.rbegin()->first);
  for (std::uint64_t n = 1; n <= std::max<std::uint64_t>(highest, sent); ++n) {
    std::size_t s = d.starts.count(n) ? d.starts[n] : 0, f = d.finishes.count(n) ? d.finishes[n] : 0;
    if (s == 1 && f == 1) continue;
    if (++broken <= 5)
      w.problems.add("log: request=" + std::to_string(n) + " has " + std::to_string(s) + " line 1 and " +
                     std::to_string(f) + " line 6:" + lines_of(log, n));
  }
  if (broken > 5) w.problems.add("log: " + std::to_string(broken) + " request numbers without exactly one line 1 and one line 6");
  for (std::size_t i = 0; i < d.disorder.size() && i < 5; ++i) w.problems.add("log: out of order: " + d.disorder[i]);
  if (d.sanitizer_reports > 0)
    w.problems.add("log: " + std::to_string(d.sanitizer_reports) + " sanitizer report lines");

  const tally& c = w.counts;
  std::printf("speech-soak: seed %llu, %u browsers, %.1f s warm-up (%zu requests), %.1f s traffic (%zu requests, %.0f/s), %.1f s to settle\n",
              static_cast<unsigned long long>(opt->seed), opt->threads, warm_up_seconds, warm_up_requests,
              traffic_seconds, traffic_requests, traffic_requests / std::max(traffic_seconds, 0.001), settle_seconds);
  std::printf("  requests by scenario (warm-up and the last check included):\n");
  for (std::size_t s = 0; s < scenario_count; ++s)
    std::printf("    %-26s %8zu\n", name_of(static_cast<scenario>(s)), c.requests[s].load());
  std::printf("  replies: complete %zu (audio %zu, refusals %zu), cut %zu, browser left %zu, wrong %zu; %zu sent on kept-alive connections\n",
              c.audio + c.refused, c.audio.load(), c.refused.load(), c.cut.load(), c.departed.load(), c.wrong.load(),
              c.reused.load());
  std::printf("  model streams dropped after the browser left: %zu\n", c.streams_abandoned.load());
  std::printf("  service log: %zu requests sent, %zu numbered, %zu line 6, %zu model read failures logged\n", sent,
              d.starts.size(), line6, d.relay_read_failures);
  std::printf("  descriptors: %zu after the warm-up, %zu after the traffic (limit %zu)\n", base_fds, fds,
              base_fds + descriptor_slack);
  std::printf("  VmRSS: %zu KiB after the warm-up, %zu KiB after the traffic (limit %zu KiB)\n", base_rss, rss,
              base_rss + memory_slack_kib);
  std::printf("  SIGTERM: %s\n", status ? ("exit status " + std::to_string(*status)).c_str() : "still running");

  std::size_t failures = w.problems.count();
  if (failures > 0) {
    std::printf("  problems (%zu):\n", failures);
    for (const auto& p : w.problems.first()) std::printf("    - %s\n", p.c_str());
    std::string kept = "/tmp/speech-soak-" + std::to_string(::getpid()) + ".log";
    std::ofstream(kept, std::ios::binary) << log;
    std::printf("  service log kept at %s\n", kept.c_str());
  }
  std::printf("  result: %s\n", failures == 0 ? "PASS" : "FAIL");
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}
