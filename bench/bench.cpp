// speech-bench: the relay benchmark. In a network namespace of its own it runs the same
// workloads, in one run and in rotated order, against the stand-in model directly, nginx as a
// streaming reverse proxy, and speech-proxy, then prints the medians side by side. A second
// table compares speech-proxy relaying from a TLS model (http/1.1 and h2) with the same
// service relaying from the plain model.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "goals.hpp"
#include "h2_model.hpp"
#include "load.hpp"
#include "lookups.hpp"
#include "model.hpp"
#include "proxies.hpp"
#include "report.hpp"
#include "syscalls.hpp"
#include "system.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/temp_dir.hpp"

namespace bench {
namespace {

constexpr const char* model_ip = "10.77.0.1";
constexpr std::uint16_t model_port = 9100;
constexpr std::uint16_t tls_http1_port = 9443;
constexpr std::uint16_t tls_h2_port = 9444;
constexpr std::uint16_t lookup_port = 9101;
// Each full-job peer has a lookup stand-in of its own, so its lookup connections are counted apart.
constexpr std::uint16_t lua_lookup_port = 9102;
constexpr std::uint16_t go_lookup_port = 9103;
constexpr std::uint16_t nginx_port = 8081;
constexpr std::uint16_t lua_port = 8082;
constexpr std::uint16_t go_port = 8083;
constexpr std::uint16_t service_port = 8080;
constexpr const char* box_domain = "mybox.ondrel.home";
constexpr int load_cpu = 0;
constexpr int proxy_cpu = 1;

constexpr std::size_t client_buffer = 64 * 1024;
constexpr std::size_t bulk_buffer = 256 * 1024;
constexpr std::uint64_t max_small_requests = 200'000;
constexpr std::uint64_t bulk_bytes = 64ull * 1024 * 1024;
constexpr std::size_t slow_streams = 1000;
constexpr std::size_t tls_slow_streams = 1000;
constexpr std::size_t slow_parallel = 50;
// The burst measured once after the rounds: this many streams from the TLS http/1.1 model (a TLS
// connection each), then the service's memory once they have all ended.
constexpr std::size_t burst_streams = 5000;
constexpr stream_shape stream_reply{4096, 5, 40};
// Counted once after the rounds: one long stream, so the request's own calls hardly count per chunk.
constexpr stream_shape counted_stream{4096, 5, 200};
constexpr std::uint64_t counted_requests = 300;
constexpr auto settle = 50ms;
constexpr auto rss_settle = 300ms;

enum : std::size_t { direct = 0, via_nginx = 1, via_lua = 2, via_go = 3, via_service = 4, target_count = 5 };
constexpr std::size_t proxy_targets[] = {via_nginx, via_lua, via_go, via_service};
// Columns of the TLS table: the plain figures are copied from the speech-proxy column.
enum : std::size_t { plain_column = 0, tls_http1 = 1, tls_h2 = 2 };
// Columns of the metrics table.
enum : std::size_t { metrics_off = 0, metrics_on = 1 };
constexpr const char* metrics_address = "127.0.0.1:9464";
// The tickets the lookup stand-in routes to each model.
constexpr const char* plain_ticket = "t";
constexpr const char* tls_http1_ticket = "t-tls-http1";
constexpr const char* tls_h2_ticket = "t-tls-h2";

struct options {
  std::string proxy;
  std::string nginx;
  std::string nginx_lua;  // the nginx+Lua configuration template
  std::string go_peer;    // the Go peer's binary
  int rounds = 5;
  int small_ms = 1500;
  int limit_s = 340;
  bool detail = false;
  std::string only;  // when set, only the workloads named in it (a comma-separated list; "tls NAME" for
                     // the TLS table's, "burst" for the burst)
  int burst_wait_s = 60;  // how long after the burst its memory is read again
};

struct lab {
  lab(options o, std::vector<model_server*> m) : opt(std::move(o)), models(std::move(m)) {}
  options opt;
  std::vector<model_server*> models;  // plain, TLS http/1.1, TLS h2
  std::vector<target> targets;
  std::vector<target> tls_targets;  // indexed by the TLS table's columns; the first is unused
  nginx_setup nginx;
  nginx_lua_setup nginx_lua;
  go_peer_setup go;
  service_setup service;
  proxy_process procs[target_count];  // none for direct
  lookup_server* lookups[target_count] = {};  // the lookup stand-in of each full-job target
  results res{{"direct", "nginx", "nginx+lua", "go", "speech-proxy"},
              {{"sp/nginx", via_service, via_nginx}, {"sp/lua", via_service, via_lua}, {"sp/go", via_service, via_go}}};
  results tls_res{{"plain http", "TLS http/1.1", "TLS h2"},
                  {{"h1/plain", tls_http1, plain_column}, {"h2/plain", tls_h2, plain_column}}};
  // The service with and without its metrics listener, each freshly started in every round.
  results metrics_res{{"metrics off", "metrics on"}, {{"on/off", metrics_on, metrics_off}}};
  bool with_metrics = true;  // the metrics table is measured
  std::int64_t deadline = 0;
  int rounds_done = 0;
  std::vector<std::string> remarks;
  std::string dir;                     // the run's temp folder
  std::vector<std::string> syscall_mix;  // the most frequent calls, per proxy and workload
  std::string burst;                     // the burst's memory figures, once measured
  // What the proxies' CPU did during the measured windows, summed: the proxies' own CPU time,
  // other tasks that ran there, interrupts, and time stolen by the hypervisor.
  std::int64_t window_ns = 0;
  std::int64_t proxy_ns = 0;
  std::int64_t other_ns = 0;
  std::int64_t irq_ns = 0;
  std::int64_t steal_ns = 0;
};

// The proxies' ids for the signal handler, which may only use what is safe there.
volatile pid_t signal_pids[16] = {};

void publish_pids(const lab& L) {
  std::size_t n = 0;
  for (const auto& p : L.procs)
    for (pid_t pid : p.pids)
      if (n < std::size(signal_pids)) signal_pids[n++] = pid;
  while (n < std::size(signal_pids)) signal_pids[n++] = 0;
}

void on_fatal_signal(int) {
  for (auto pid : signal_pids)
    if (pid > 0) ::kill(pid, SIGKILL);
  const char msg[] = "speech-bench: stopped (time limit, signal or crash); proxies killed\n";
  (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
  ::_exit(3);
}

// A crash of the harness must not leave nginx's worker behind: the master dies with the
// harness, but its worker would outlive both.
void install_guards(int seconds) {
  for (int sig : {SIGALRM, SIGINT, SIGTERM, SIGHUP, SIGABRT, SIGSEGV, SIGBUS}) ::signal(sig, on_fatal_signal);
  ::alarm(static_cast<unsigned>(seconds));
}

std::chrono::milliseconds ms(int v) { return std::chrono::milliseconds(v); }

const proxy_process* proc_of(const lab& L, std::size_t ti) { return ti == direct ? nullptr : &L.procs[ti]; }

std::int64_t cpu_of(const lab& L, std::size_t ti) {
  const proxy_process* p = proc_of(L, ti);
  return p ? cpu_time_ns(*p) : 0;
}

// A measured window: the proxy's CPU time over it, and how busy its CPU was otherwise.
struct window {
  window(const lab& L, std::size_t ti)
      : target(ti), started(now_ns()), proxy(cpu_of(L, ti)), cpu(read_cpu_usage(proxy_cpu)) {}

  // Returns the proxy's CPU time over the window, in nanoseconds.
  std::int64_t close(lab& L) const {
    std::int64_t used = cpu_of(L, target) - proxy;
    cpu_usage now = read_cpu_usage(proxy_cpu);
    L.window_ns += now_ns() - started;
    L.proxy_ns += used;
    L.other_ns += std::max<std::int64_t>(0, now.task_ns - cpu.task_ns - used);
    L.irq_ns += now.irq_ns - cpu.irq_ns;
    L.steal_ns += now.steal_ns - cpu.steal_ns;
    return used;
  }

  std::size_t target;
  std::int64_t started;
  std::int64_t proxy;
  cpu_usage cpu;
};

proxy_process start_target(const lab& L, std::size_t ti) {
  switch (ti) {
    case via_nginx: return start_nginx(L.nginx);
    case via_lua: return start_nginx_lua(L.nginx_lua);
    case via_go: return start_go_peer(L.go);
    default: return start_service(L.service);
  }
}

std::uint64_t lookup_connections(const lab& L, std::size_t ti) {
  return L.lookups[ti] ? L.lookups[ti]->connections() : 0;
}

// Lookup connections the target's lookup stand-in accepted over a window, per relayed request:
// near 0 when its pool keeps them, 2 when every request opens new ones.
void add_lookup_connections(lab& L, const std::string& name, std::size_t ti, std::uint64_t before,
                            std::uint64_t requests) {
  if (!L.lookups[ti] || requests == 0) return;
  L.res.add(name, "lookup connections/request", ti,
            static_cast<double>(lookup_connections(L, ti) - before) / static_cast<double>(requests));
}

bool restart(lab& L, std::size_t ti) {
  stop_proxy(L.procs[ti]);
  L.procs[ti] = start_target(L, ti);
  publish_pids(L);
  if (L.procs[ti].error.empty()) return true;
  L.res.mark_unavailable(ti);
  return false;
}

// The service's two lookups, as it sends them (the same addresses and identifying headers).
std::pair<std::string, std::string> lookup_requests() {
  const std::string host = "config-db.lumasong.ondrel.internal", apps = "kovra-bench.apps.ondrel.internal";
  std::string settings = "GET http://" + host +
                         "/_zkt/ext/db/lumasong-config?X_ZKTAPI_UID=1&limit=1&selector=%7B%22key%22%3A%22setting"
                         "%22%2C%22scope%22%3A%22" + std::string(box_domain) + "%3A%3A1%22%7D HTTP/1.1\r\nHost: " +
                         host + "\r\nX-Vq-User-Id: 1\r\nAccept-Encoding: gzip\r\n\r\n";
  std::string deployments = "GET http://" + apps + "/api/v1/deployments HTTP/1.1\r\nHost: " + apps +
                            "\r\nX-Vq-User-Ticket: " + plain_ticket + "\r\nAccept-Encoding: gzip\r\n\r\n";
  return {settings, deployments};
}

// The lookup client's own process (`speech-bench --lookup-client MS`): it makes the two lookups
// again and again for MS milliseconds and prints "<pairs> <errors> <p50 ns>".
int lookup_client(int window_ms) {
  net::io_context ctx(1);
  auto [settings, deployments] = lookup_requests();
  target lookups{"lookup stand-in", tcp::endpoint(net::ip::make_address("127.0.0.1"), lookup_port), "", ""};
  small_round r;
  net::co_spawn(ctx, run_lookup_pairs(lookups, settings, deployments, {ms(window_ms), max_small_requests}),
                [&r](std::exception_ptr e, small_round got) {
                  if (!e) r = std::move(got);
                });
  ctx.run();
  std::printf("%llu %llu %.0f\n", static_cast<unsigned long long>(r.ok), static_cast<unsigned long long>(r.errors),
              r.ok ? percentile(r.first_byte_ns, 0.50) : 0.0);
  return r.ok > 0 ? 0 : 1;
}

// The floor under the service's first byte that nginx does not have: its two lookups, made by a
// process of their own on the proxies' CPU, so each crosses between processes as the service's
// do. Shown in the direct column.
net::awaitable<void> time_lookups(lab& L, const std::string& name) {
  std::string out = L.dir + "/lookup-client.out";
  child_command cmd{{"/proc/self/exe", "--lookup-client", std::to_string(L.opt.small_ms)}, {}, out, proxy_cpu};
  pid_t pid = start_child(cmd);
  if (pid < 0) co_return;
  std::int64_t give_up = now_ns() + (static_cast<std::int64_t>(L.opt.small_ms) + 5000) * 1'000'000;
  bool running = true;
  while ((running = child_running(pid)) && now_ns() < give_up) co_await sleep_for(ms(10));
  if (running) stop_child(pid, ms(500));  // an ended child is reaped already
  unsigned long long ok = 0, errors = 0;
  double p50 = 0;
  if (std::sscanf(read_file(out).c_str(), "%llu %llu %lf", &ok, &errors, &p50) != 3) ++errors;
  L.res.add_errors(name, direct, errors);
  if (ok > 0) L.res.add(name, "lookups alone p50 (us)", direct, p50 / 1e3);
}

// Where a workload's figures go: a table and its column, the target the clients send to, and the
// proxy whose CPU time and memory count (direct for none).
struct placement {
  results& res;
  std::size_t column;
  const target& t;
  std::size_t proc;
};

placement main_table(lab& L, std::size_t ti) { return {L.res, ti, L.targets[ti], ti}; }
placement tls_table(lab& L, std::size_t column) { return {L.tls_res, column, L.tls_targets[column], via_service}; }
placement metrics_table(lab& L, std::size_t column) {
  return {L.metrics_res, column, L.targets[via_service], via_service};
}

net::awaitable<void> small_workload(lab& L, placement at, int conc) {
  const std::string name = "small c=" + std::to_string(conc);
  const target& t = at.t;
  const std::size_t ti = at.proc;
  const bool main = &at.res == &L.res;
  conn_pool pool;
  std::uint64_t errors = co_await open_pool(pool, t, static_cast<std::size_t>(conc), client_buffer);
  small_limits limits{ms(L.opt.small_ms), max_small_requests};
  std::uint64_t lookup_conns = lookup_connections(L, ti);
  window w(L, ti);
  small_round r = co_await run_small(pool, t, limits);
  std::int64_t cpu = w.close(L);
  if (main) add_lookup_connections(L, name, ti, lookup_conns, r.ok);
  pool.close_all();
  at.res.add_errors(name, at.column, errors + r.errors);
  if (r.ok == 0) co_return;
  at.res.add(name, "requests/s", at.column, static_cast<double>(r.ok) / r.seconds);
  at.res.add(name, "first byte p50 (us)", at.column, percentile(r.first_byte_ns, 0.50) / 1e3);
  at.res.add(name, "first byte p99 (us)", at.column, percentile(r.first_byte_ns, 0.99) / 1e3);
  if (ti != direct) at.res.add(name, "proxy CPU/request (us)", at.column, static_cast<double>(cpu) / 1e3 / r.ok);
  if (main && ti == direct && conc == 1) co_await time_lookups(L, name);
}

net::awaitable<void> stream_workload(lab& L, placement at, int conc, int per_conn) {
  const std::string name = "stream c=" + std::to_string(conc);
  const target& t = at.t;
  conn_pool pool;
  std::uint64_t errors = co_await open_pool(pool, t, static_cast<std::size_t>(conc), client_buffer);
  std::uint64_t lookup_conns = lookup_connections(L, at.proc);
  window w(L, at.proc);
  stream_round r = co_await run_stream(pool, t, stream_reply, per_conn);
  std::int64_t cpu = w.close(L);
  if (&at.res == &L.res) add_lookup_connections(L, name, at.proc, lookup_conns, r.ok);
  pool.close_all();
  at.res.add_errors(name, at.column, errors + r.errors);
  if (r.ok > 0) at.res.add(name, "headers p50 (ms)", at.column, percentile(r.headers_ns, 0.50) / 1e6);
  if (r.chunks == 0) co_return;
  at.res.add(name, "chunk delay p50 (us)", at.column, percentile(r.chunk_delay_ns, 0.50) / 1e3);
  at.res.add(name, "chunk delay p99 (us)", at.column, percentile(r.chunk_delay_ns, 0.99) / 1e3);
  if (at.proc != direct)
    at.res.add(name, "proxy CPU/chunk (us)", at.column, static_cast<double>(cpu) / 1e3 / r.chunks);
}

net::awaitable<void> bulk_workload(lab& L, std::size_t ti) {
  const std::string name = "bulk 64 MiB";
  const target& t = L.targets[ti];
  conn_pool pool;
  std::uint64_t errors = co_await open_pool(pool, t, 1, bulk_buffer);
  window w(L, ti);
  bulk_round r = co_await run_bulk(pool, t, bulk_bytes);
  std::int64_t cpu = w.close(L);
  pool.close_all();
  L.res.add_errors(name, ti, errors + r.errors);
  if (r.bytes == 0 || r.seconds <= 0) co_return;
  L.res.add(name, "MB/s", ti, static_cast<double>(r.bytes) / 1e6 / r.seconds);
  double gib = static_cast<double>(r.bytes) / (1024.0 * 1024 * 1024);
  if (ti != direct) L.res.add(name, "proxy CPU s/GiB", ti, static_cast<double>(cpu) / 1e9 / gib);
}

// A freshly started proxy, so that memory freed by an earlier round cannot be reused and hide
// what the streams cost; warmed up so that the code on the stream path is already paged in.
net::awaitable<void> slow_workload(lab& L, placement at, std::size_t streams) {
  const std::string name = "slow x" + std::to_string(streams);
  const target& t = at.t;
  const std::size_t ti = at.proc;
  if (!restart(L, ti)) co_return;
  conn_pool warm;
  std::uint64_t errors = co_await open_pool(warm, t, 1, client_buffer);
  stream_shape short_stream{4096, 1, 2};
  stream_round w = co_await run_stream(warm, t, short_stream, 1);
  warm.close_all();
  co_await sleep_for(rss_settle);
  std::int64_t idle = rss_kib(L.procs[ti]);
  for (auto* m : L.models) m->arm_slow_gate();
  slow_hold h;
  co_await open_slow(h, t, streams, slow_parallel);
  co_await sleep_for(rss_settle);
  std::int64_t held = rss_kib(L.procs[ti]);
  for (auto* m : L.models) m->release_slow();
  co_await finish_slow(h);
  at.res.add_errors(name, at.column, errors + w.errors + h.errors);
  at.res.add(name, "idle RSS (MiB)", at.column, static_cast<double>(idle) / 1024);
  if (h.open > 0)
    at.res.add(name, "RSS per open stream (KiB)", at.column, static_cast<double>(held - idle) / h.open);
}

// Whether the service gives memory back: a fresh service, warmed up, then `burst_streams` slow
// streams from the TLS http/1.1 model at once, all released together, and its RSS read before,
// while they are open, and `burst_wait_s` after they ended.
net::awaitable<void> measure_burst(lab& L) {
  placement at = tls_table(L, tls_http1);
  if (!restart(L, via_service)) co_return;
  conn_pool warm;
  std::uint64_t errors = co_await open_pool(warm, at.t, 1, client_buffer);
  stream_round w = co_await run_stream(warm, at.t, stream_shape{4096, 1, 2}, 1);
  warm.close_all();
  co_await sleep_for(rss_settle);
  std::int64_t idle = rss_kib(L.procs[via_service]);
  std::int64_t idle_anon = rss_kib(L.procs[via_service], "RssAnon");
  for (auto* m : L.models) m->arm_slow_gate();
  slow_hold h;
  co_await open_slow(h, at.t, burst_streams, slow_parallel);
  co_await sleep_for(rss_settle);
  std::int64_t held = rss_kib(L.procs[via_service]);
  for (auto* m : L.models) m->release_slow();
  co_await finish_slow(h);
  co_await sleep_for(std::chrono::seconds(L.opt.burst_wait_s));
  std::int64_t after = rss_kib(L.procs[via_service]);
  std::int64_t after_anon = rss_kib(L.procs[via_service], "RssAnon");
  char buf[640];
  std::snprintf(buf, sizeof buf,
                "memory around a burst of %zu slow streams from the TLS http/1.1 model (once, fresh service):\n"
                "  RSS idle %.1f MiB; %zu streams open %.1f MiB (%.1f KiB each); %d s after they ended %.1f MiB "
                "(%.0f%% of idle)%s\n"
                "  of which anonymous memory (not code or data mapped from files): idle %.1f MiB, after %.1f MiB\n",
                burst_streams, static_cast<double>(idle) / 1024, h.open, static_cast<double>(held) / 1024,
                h.open ? static_cast<double>(held - idle) / static_cast<double>(h.open) : 0.0, L.opt.burst_wait_s,
                static_cast<double>(after) / 1024, idle > 0 ? 100.0 * static_cast<double>(after) / idle : 0.0,
                errors + w.errors + h.errors ? " (some exchanges failed)" : "", static_cast<double>(idle_anon) / 1024,
                static_cast<double>(after_anon) / 1024);
  L.burst = buf;
}

struct workload {
  std::string name;
  std::function<net::awaitable<void>(lab&, std::size_t)> run;
  bool proxies_only = false;
};

std::vector<workload> workloads() {
  std::vector<workload> w;
  for (int c : {1, 16, 64})
    w.push_back({"small c=" + std::to_string(c),
                 [c](lab& L, std::size_t ti) { return small_workload(L, main_table(L, ti), c); }});
  w.push_back({"stream c=1", [](lab& L, std::size_t ti) { return stream_workload(L, main_table(L, ti), 1, 5); }});
  w.push_back(
      {"stream c=100", [](lab& L, std::size_t ti) { return stream_workload(L, main_table(L, ti), 100, 2); }});
  w.push_back({"bulk 64 MiB", [](lab& L, std::size_t ti) { return bulk_workload(L, ti); }});
  w.push_back(
      {"slow x1000", [](lab& L, std::size_t ti) { return slow_workload(L, main_table(L, ti), slow_streams); }, true});
  return w;
}

// The same service relaying from the TLS models; run after the workloads above in every round,
// the two flavours in alternating order. The argument is the TLS table's column.
std::vector<workload> tls_workloads() {
  std::vector<workload> w;
  w.push_back({"stream c=1", [](lab& L, std::size_t col) { return stream_workload(L, tls_table(L, col), 1, 5); }});
  w.push_back(
      {"stream c=100", [](lab& L, std::size_t col) { return stream_workload(L, tls_table(L, col), 100, 2); }});
  w.push_back({"slow x" + std::to_string(tls_slow_streams),
               [](lab& L, std::size_t col) { return slow_workload(L, tls_table(L, col), tls_slow_streams); }});
  return w;
}

void declare_rows(results& res) {
  for (int c : {1, 16, 64}) {
    std::string n = "small c=" + std::to_string(c);
    res.declare(n, "requests/s", 0, false);
    res.declare(n, "first byte p50 (us)", 0, false);
    res.declare(n, "first byte p99 (us)", 0, false);
    if (c == 1) res.declare(n, "lookups alone p50 (us)", 0, false);
    res.declare(n, "proxy CPU/request (us)", 1, true);
    res.declare(n, "lookup connections/request", 3, true);
  }
  for (int c : {1, 100}) {
    std::string n = "stream c=" + std::to_string(c);
    res.declare(n, "headers p50 (ms)", 2, false);
    res.declare(n, "chunk delay p50 (us)", 0, false);
    res.declare(n, "chunk delay p99 (us)", 0, false);
    res.declare(n, "proxy CPU/chunk (us)", 1, true);
    res.declare(n, "lookup connections/request", 3, true);
  }
  res.declare("bulk 64 MiB", "MB/s", 0, false);
  res.declare("bulk 64 MiB", "proxy CPU s/GiB", 3, true);
  res.declare("slow x1000", "idle RSS (MiB)", 1, true);
  res.declare("slow x1000", "RSS per open stream (KiB)", 1, true);
  res.declare("syscalls (strace)", "per small request, c=1", 1, true);
  res.declare("syscalls (strace)", "per chunk, 1 stream", 2, true);
  res.declare("syscalls (strace)", "per chunk, 100 streams", 2, true);
}

void declare_metrics_rows(results& res) {
  res.declare("small c=1", "requests/s", 0, false);
  res.declare("small c=1", "first byte p50 (us)", 0, false);
  res.declare("small c=1", "proxy CPU/request (us)", 1, false);
  res.declare("stream c=1", "chunk delay p50 (us)", 0, false);
  res.declare("stream c=1", "proxy CPU/chunk (us)", 1, false);
  res.declare("syscalls (strace)", "per small request, c=1", 1, false);
  res.declare("syscalls (strace)", "per chunk, 1 stream", 2, false);
}

void declare_tls_rows(results& res) {
  for (int c : {1, 100}) {
    std::string n = "stream c=" + std::to_string(c);
    res.declare(n, "chunk delay p50 (us)", 0, false);
    res.declare(n, "chunk delay p99 (us)", 0, false);
    res.declare(n, "proxy CPU/chunk (us)", 1, false);
  }
  res.declare("slow x" + std::to_string(tls_slow_streams), "RSS per open stream (KiB)", 1, false);
}

// The plain column of the TLS table is the speech-proxy column of the main one, from the same
// rounds, failures included; the slow rows compare per stream, so they would still match with
// fewer TLS streams.
void copy_plain_figures(lab& L) {
  for (int c : {1, 100}) {
    std::string n = "stream c=" + std::to_string(c);
    for (const char* m : {"chunk delay p50 (us)", "chunk delay p99 (us)", "proxy CPU/chunk (us)"})
      for (double v : L.res.values(n, m, via_service)) L.tls_res.add(n, m, plain_column, v);
    L.tls_res.add_errors(n, plain_column, L.res.errors(n, via_service));
  }
  std::string slow = "slow x" + std::to_string(tls_slow_streams);
  for (double v : L.res.values("slow x1000", "RSS per open stream (KiB)", via_service))
    L.tls_res.add(slow, "RSS per open stream (KiB)", plain_column, v);
  L.tls_res.add_errors(slow, plain_column, L.res.errors("slow x1000", via_service));
}

// System calls per small request and per relayed chunk, counted with strace on a short run of
// each workload at c=1 (and, with `many_streams`, of 100 streams at once), after the timed rounds.
net::awaitable<void> count_syscalls(lab& L, placement at, bool many_streams) {
  const target& t = at.t;
  const proxy_process& p = L.procs[at.proc];
  // One counted run: its calls per unit (request or chunk) go in the table, or the reason they
  // could not be counted goes below it.
  auto record = [&](const std::optional<syscall_counts>& counts, const syscall_trace& trace, std::uint64_t units,
                    bool failed, const std::string& metric, const std::string& unit) {
    if (!counts || units == 0 || failed) {
      L.remarks.push_back(p.name + ": system calls " + unit + " not counted: " +
                          (!counts ? trace.error() : std::string("exchanges failed")));
      return;
    }
    double n = static_cast<double>(units);
    at.res.add("syscalls (strace)", metric, at.column, static_cast<double>(counts->total) / n);
    L.syscall_mix.push_back(p.name + ", " + unit + ": " + describe(*counts, n));
  };
  {
    conn_pool pool;
    std::uint64_t errors = co_await open_pool(pool, t, 1, client_buffer);
    syscall_trace trace(p.pids, L.dir, p.name + "-small");
    small_round r = co_await run_small(pool, t, {std::chrono::seconds(10), counted_requests});
    pool.close_all();
    auto counts = trace.finish();
    record(counts, trace, r.ok, errors + r.errors > 0, "per small request, c=1", "per small request");
  }
  for (const int streams : {1, 100}) {
    if (streams > 1 && !many_streams) break;
    const std::string n = std::to_string(streams);
    conn_pool pool;
    std::uint64_t errors = co_await open_pool(pool, t, streams, client_buffer);
    syscall_trace trace(p.pids, L.dir, p.name + "-stream-" + n);
    stream_round r = co_await run_stream(pool, t, counted_stream, 1);
    pool.close_all();
    auto counts = trace.finish();
    record(counts, trace, r.chunks, errors + r.errors > 0, "per chunk, " + n + (streams == 1 ? " stream" : " streams"),
           "per chunk, " + n + (streams == 1 ? " stream" : " streams"));
  }
}

bool serving(lab& L, std::size_t ti) {
  if (ti == direct) return true;
  proxy_process& p = L.procs[ti];
  if (!p.error.empty()) return false;
  if (proxy_running(p)) return true;
  p.error = "exited during the run; log:\n" + tail_lines(read_file(p.log_path), 10);
  L.res.mark_unavailable(ti);
  return false;
}

// The service started afresh with its metrics listener off or on; false (and that column marked
// as not run) when it does not serve.
bool start_metrics_variant(lab& L, std::size_t column) {
  stop_proxy(L.procs[via_service]);
  L.service.metrics_listen = column == metrics_on ? metrics_address : "";
  L.procs[via_service] = start_service(L.service);
  publish_pids(L);
  if (L.procs[via_service].error.empty()) return true;
  L.remarks.push_back(L.procs[via_service].name + " did not serve: " + L.procs[via_service].error);
  L.metrics_res.mark_unavailable(column);
  return false;
}

// What the metrics cost the relay: both variants each round, in alternating order, each freshly
// started, on the workloads where a request's or a chunk's own cost shows most (one client).
// The service is left running without metrics, as the other workloads measure it.
net::awaitable<void> metrics_round(lab& L, int round) {
  for (std::size_t k = 0; k < 2; ++k) {
    std::size_t col = (k + static_cast<std::size_t>(round)) % 2 == 0 ? metrics_off : metrics_on;
    if (now_ns() > L.deadline || !start_metrics_variant(L, col)) break;
    co_await small_workload(L, metrics_table(L, col), 1);
    co_await sleep_for(settle);
    co_await stream_workload(L, metrics_table(L, col), 1, 5);
    co_await sleep_for(settle);
  }
  start_metrics_variant(L, metrics_off);
}

net::awaitable<void> run_round(lab& L, const std::vector<workload>& ws, const std::vector<workload>& tls_ws,
                               int round) {
  for (const auto& w : ws) {
    for (std::size_t k = 0; k < target_count; ++k) {
      std::size_t ti = (k + static_cast<std::size_t>(round)) % target_count;
      if ((w.proxies_only && ti == direct) || !serving(L, ti)) continue;
      if (now_ns() > L.deadline) co_return;
      co_await w.run(L, ti);
      co_await sleep_for(settle);
    }
  }
  for (const auto& w : tls_ws) {
    for (std::size_t k = 0; k < 2; ++k) {
      std::size_t col = (k + static_cast<std::size_t>(round)) % 2 == 0 ? tls_http1 : tls_h2;
      if (!serving(L, via_service)) continue;
      if (now_ns() > L.deadline) co_return;
      co_await w.run(L, col);
      co_await sleep_for(settle);
    }
  }
  if (L.with_metrics && serving(L, via_service)) co_await metrics_round(L, round);
  ++L.rounds_done;
}

// Every relay must hand back the model's bytes unchanged; one that does not is left out of the
// table rather than measured.
net::awaitable<void> check_replies(lab& L) {
  for (std::size_t ti : proxy_targets) {
    if (!serving(L, ti)) continue;
    auto wrong = co_await check_small_reply(L.targets[ti]);
    if (!wrong) continue;
    stop_proxy(L.procs[ti]);
    publish_pids(L);
    L.procs[ti].error = *wrong;
    L.res.mark_unavailable(ti);
  }
}

net::awaitable<void> run_all(lab& L) {
  co_await check_replies(L);
  auto ws = workloads();
  auto tls_ws = tls_workloads();
  if (!L.opt.only.empty()) {
    auto unwanted = [&](const workload& w) {
      return ("," + L.opt.only + ",").find("," + w.name + ",") == std::string::npos;
    };
    std::erase_if(ws, unwanted);
    std::erase_if(tls_ws, [&](const workload& w) {
      return ("," + L.opt.only + ",").find(",tls " + w.name + ",") == std::string::npos;
    });
    L.with_metrics = ("," + L.opt.only + ",").find(",metrics,") != std::string::npos;
  }
  for (int r = 0; r < L.opt.rounds; ++r) {
    std::int64_t t0 = now_ns();
    std::fprintf(stderr, "round %d/%d ...", r + 1, L.opt.rounds);
    std::fflush(stderr);
    co_await run_round(L, ws, tls_ws, r);
    std::fprintf(stderr, " %.1f s\n", static_cast<double>(now_ns() - t0) / 1e9);
    if (now_ns() > L.deadline) {
      L.remarks.push_back("time limit reached: " + std::to_string(L.rounds_done) + " full round(s) measured");
      break;
    }
  }
  bool all = L.opt.only.empty();
  if (all || ws.size() > 0 || L.with_metrics) {
    std::fprintf(stderr, "counting system calls ...\n");
    for (std::size_t ti : proxy_targets)
      if ((all || ws.size() > 0) && serving(L, ti)) co_await count_syscalls(L, main_table(L, ti), true);
    if (L.with_metrics) {
      for (std::size_t col : {metrics_off, metrics_on})
        if (start_metrics_variant(L, col)) co_await count_syscalls(L, metrics_table(L, col), false);
      start_metrics_variant(L, metrics_off);
    }
  }
  if (all || ("," + L.opt.only + ",").find(",burst,") != std::string::npos) {
    std::fprintf(stderr, "burst of %zu TLS streams ...\n", burst_streams);
    if (now_ns() > L.deadline) L.remarks.push_back("time limit reached: the burst was not measured");
    else if (serving(L, via_service)) co_await measure_burst(L);
  }
}

std::optional<options> parse_args(int argc, char** argv) {
  options o;
  int i = 1;
  for (; i < argc && std::string(argv[i]) == "--detail"; ++i) o.detail = true;
  for (; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--proxy") o.proxy = v;
    else if (k == "--nginx") o.nginx = v;
    else if (k == "--nginx-lua") o.nginx_lua = v;
    else if (k == "--go-peer") o.go_peer = v;
    else if (k == "--rounds") o.rounds = std::max(1, std::atoi(v.c_str()));
    else if (k == "--small-ms") o.small_ms = std::max(100, std::atoi(v.c_str()));
    else if (k == "--limit-s") o.limit_s = std::max(30, std::atoi(v.c_str()));
    else if (k == "--only") o.only = v;
    else if (k == "--burst-wait-s") o.burst_wait_s = std::max(0, std::atoi(v.c_str()));
    else return std::nullopt;
  }
  if (i != argc || o.proxy.empty() || o.nginx.empty()) return std::nullopt;
  return o;
}

std::string absolute(const std::string& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  return ec ? p : a.string();
}

std::string preface(const lab& L, const std::string& nginx_ver) {
  char buf[4096];
  std::snprintf(buf, sizeof buf,
                "Relay benchmark: %d round(s), target order rotated each round; every cell is the median of the\n"
                "per-round figures. Proxies pinned to CPU %d; load generator, stand-in model and lookup stand-in\n"
                "on CPU %d.\n"
                "  direct       stand-in model at %s:%u\n"
                "  nginx        %s, 1 worker, proxy_buffering off, proxy_request_buffering off,\n"
                "               HTTP/1.1 upstream keepalive 64\n"
                "  nginx+lua    the same nginx with its Lua module doing the lookups (subrequests) and the relay\n"
                "  go           net/http doing the lookups (through its HTTP proxy) and the relay\n"
                "  speech-proxy %s, lookups answered by a stand-in HTTP_PROXY\n"
                "  TLS models   %s:%u (ALPN http/1.1 only) and :%u (ALPN h2), throwaway CA given to\n"
                "               speech-proxy as SSL_CERT_FILE; the second table only\n"
                "Replies: small = %zu B audio/wav with Content-Length; stream = chunked, %d chunks of %zu B,\n"
                "%d ms apart; bulk = 64 MiB with Content-Length; slow = chunked, one %zu B chunk, then held open.\n"
                "ratio = speech-proxy / nginx (sp/nginx), / nginx+lua (sp/lua), / go (sp/go): above 1 is better\n"
                "for requests/s and MB/s, worse for every other row (times, CPU, memory, connections).\n"
                "\n",
                L.rounds_done, proxy_cpu, load_cpu, model_ip, model_port, nginx_ver.c_str(), L.opt.proxy.c_str(),
                model_ip, tls_http1_port, tls_h2_port,
                small_reply_size, stream_reply.count, stream_reply.chunk, stream_reply.gap_ms, slow_chunk_size);
  return buf;
}

// Figures from a run where CPU 1 was busy with other work or stolen are worth less.
std::string cpu_share(const lab& L) {
  if (L.window_ns <= 0) return {};
  auto pct = [&](std::int64_t v) { return 100.0 * static_cast<double>(v) / static_cast<double>(L.window_ns); };
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "CPU %d during the measured windows: proxies %.0f%%, other tasks %.0f%%, interrupts %.0f%%, "
                "stolen %.0f%%\n",
                proxy_cpu, pct(L.proxy_ns), pct(L.other_ns), pct(L.irq_ns), pct(L.steal_ns));
  return buf;
}

std::string failures_seen(const lab& L) {
  std::string out;
  std::vector<const target*> all;
  for (const auto& t : L.targets) all.push_back(&t);
  for (std::size_t i = tls_http1; i < L.tls_targets.size(); ++i) all.push_back(&L.tls_targets[i]);
  for (const target* tp : all) {
    const target& t = *tp;
    if (t.failures->empty()) continue;
    out += "failed exchanges, " + t.name + ":";
    for (const auto& [status, n] : *t.failures) {
      std::string what = status == 0     ? "no reply or cut short"
                         : status == 200 ? "200 with a wrong body"
                                         : "HTTP " + std::to_string(status);
      out += " " + what + " x" + std::to_string(n) + ";";
    }
    out.back() = '\n';
  }
  return out;
}

int run(const options& opt) {
  testing_support::private_network network;
  network.loopback_addresses = {std::string(model_ip) + "/32"};
  // Proxies that close pooled connections leave them in TIME_WAIT on their side; on a LAN
  // address (not 127/8) the default would let the ephemeral ports run out within a round.
  network.settings = {{"/proc/sys/net/ipv4/tcp_tw_reuse", "1"},
                      {"/proc/sys/net/ipv4/ip_local_port_range", "16384 60999"}};
  if (auto err = testing_support::enter_private_network(network)) {
    std::fprintf(stderr, "speech-bench: %s\n", err->c_str());
    return 1;
  }
  raise_open_file_limit();
  if (auto err = pin_to_cpu(load_cpu)) std::fprintf(stderr, "speech-bench: %s (continuing unpinned)\n", err->c_str());
  testing_support::temp_dir run_dir("speech-bench");
  if (run_dir.path().empty()) {
    std::perror("speech-bench: mkdtemp");
    return 1;
  }
  std::string dir = run_dir.path();
  // nginx's worker runs as an unprivileged user and must reach its temp folders.
  ::chmod(dir.c_str(), 0755);

  std::string pki_error;
  auto pki = testing_support::test_pki::create(dir, &pki_error);
  std::optional<testing_support::issued_cert> model_cert;
  if (pki) model_cert = pki->issue("model", {model_ip}, testing_support::issuer::trusted, &pki_error);
  if (!model_cert) {
    std::fprintf(stderr, "speech-bench: %s\n", pki_error.c_str());
    return 1;
  }
  auto http1_tls = model_tls_context(*model_cert, alpn_offer::http1_only);
  auto h2_tls = model_tls_context(*model_cert, alpn_offer::h2_first);
  if (!http1_tls || !h2_tls) {
    std::fprintf(stderr, "speech-bench: cannot load the model's certificate\n");
    return 1;
  }

  net::io_context ctx(1);
  model_server model(ctx);
  model_server tls_http1_model(ctx, http1_tls.get());
  model_server tls_h2_model(ctx, h2_tls.get());
  auto base_url = [](const char* scheme, std::uint16_t port) {
    return std::string(scheme) + "://" + model_ip + ":" + std::to_string(port) + "/v1";
  };
  lookup_names names{"http://config-db.lumasong.ondrel.internal/_zkt/ext/db/lumasong-config?",
                     "http://kovra-bench.apps.ondrel.internal/api/v1/deployments",
                     {{plain_ticket, base_url("http", model_port)},
                      {tls_http1_ticket, base_url("https", tls_http1_port)},
                      {tls_h2_ticket, base_url("https", tls_h2_port)}}};
  lookup_server lookups(ctx, names), lua_lookups(ctx, names), go_lookups(ctx, names);
  auto model_addr = net::ip::make_address(model_ip);
  auto model_at = tcp::endpoint(model_addr, model_port);
  auto lookup_at = [](std::uint16_t port) { return tcp::endpoint(net::ip::make_address("127.0.0.1"), port); };
  for (auto err : {model.listen(model_at), tls_http1_model.listen(tcp::endpoint(model_addr, tls_http1_port)),
                   tls_h2_model.listen(tcp::endpoint(model_addr, tls_h2_port)), lookups.listen(lookup_at(lookup_port)),
                   lua_lookups.listen(lookup_at(lua_lookup_port)), go_lookups.listen(lookup_at(go_lookup_port))}) {
    if (!err) continue;
    std::fprintf(stderr, "speech-bench: listen %s\n", err->c_str());
    return 1;
  }
  model.start();
  tls_http1_model.start();
  tls_h2_model.start();
  lookups.start();
  lua_lookups.start();
  go_lookups.start();

  lab L(opt, {&model, &tls_http1_model, &tls_h2_model});
  L.dir = dir;
  auto loopback = net::ip::make_address("127.0.0.1");
  std::string model_host = std::string(model_ip) + ":" + std::to_string(model_port);
  L.targets = {{"direct", model_at, model_host, speech_path},
               {"nginx", tcp::endpoint(loopback, nginx_port), "127.0.0.1:" + std::to_string(nginx_port), speech_path},
               {"nginx+lua", tcp::endpoint(loopback, lua_port), "127.0.0.1:" + std::to_string(lua_port),
                "/audio-api/speech"},
               {"go", tcp::endpoint(loopback, go_port), "127.0.0.1:" + std::to_string(go_port), "/audio-api/speech"},
               {"speech-proxy", tcp::endpoint(loopback, service_port), "127.0.0.1:" + std::to_string(service_port),
                "/audio-api/speech"}};
  std::string service_host = "127.0.0.1:" + std::to_string(service_port);
  L.tls_targets = {L.targets[via_service],
                   {"speech-proxy, TLS http/1.1 model", L.targets[via_service].at, service_host, "/audio-api/speech",
                    tls_http1_ticket},
                   {"speech-proxy, TLS h2 model", L.targets[via_service].at, service_host, "/audio-api/speech",
                    tls_h2_ticket}};
  L.nginx = {absolute(opt.nginx), dir, nginx_port, model_host, proxy_cpu};
  L.service = {absolute(opt.proxy), dir, box_domain, "http://127.0.0.1:" + std::to_string(lookup_port),
               pki->ca_path(), service_port, proxy_cpu, ""};
  L.nginx_lua = {absolute(opt.nginx), opt.nginx_lua.empty() ? "" : absolute(opt.nginx_lua), dir, lua_port,
                 "127.0.0.1:" + std::to_string(lua_lookup_port), box_domain, proxy_cpu};
  L.go = {opt.go_peer.empty() ? "" : absolute(opt.go_peer), dir, go_port,
          "http://127.0.0.1:" + std::to_string(go_lookup_port), box_domain, proxy_cpu};
  L.lookups[via_lua] = &lua_lookups;
  L.lookups[via_go] = &go_lookups;
  L.lookups[via_service] = &lookups;
  declare_rows(L.res);
  declare_tls_rows(L.tls_res);
  declare_metrics_rows(L.metrics_res);
  // The burst may start just before the limit: its wait and streams come on top.
  install_guards(opt.limit_s + 60 + opt.burst_wait_s + 60);
  for (std::size_t ti : proxy_targets) L.procs[ti] = start_target(L, ti);
  publish_pids(L);
  for (std::size_t ti : proxy_targets)
    if (!L.procs[ti].error.empty()) L.res.mark_unavailable(ti);
  if (!L.procs[via_service].error.empty())
    for (std::size_t col : {plain_column, tls_http1, tls_h2}) L.tls_res.mark_unavailable(col);
  L.deadline = now_ns() + static_cast<std::int64_t>(opt.limit_s) * 1'000'000'000;

  std::int64_t started = now_ns();
  net::co_spawn(ctx, run_all(L), [&ctx](std::exception_ptr) { ctx.stop(); });
  ctx.run();

  copy_plain_figures(L);
  std::string out = preface(L, nginx_version(L.nginx.binary)) + L.res.table();
  out += goals_table(L.res, {direct, via_nginx, via_lua, via_service});
  out += "\nspeech-proxy relaying from the TLS models, same rounds (plain http = the speech-proxy column\n"
         "above; ratio = TLS / plain http, above 1 is slower or costlier):\n" +
         L.tls_res.table();
  if (L.with_metrics)
    out += "\nspeech-proxy without and with its metrics listener (SPEECH_METRICS_LISTEN=" + std::string(metrics_address) +
           ", not scraped), each started afresh\nin every round, alternating (ratio = on / off, above 1 is slower or "
           "costlier):\n" + L.metrics_res.table();
  auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  char tail[1024];
  std::snprintf(tail, sizeof tail,
                "lookup stand-in (speech-proxy's): %llu answered, %llu refused, %llu connections accepted\n"
                "stand-in model: %llu requests, %llu refused, %llu connections accepted; run took %.0f s\n"
                "TLS model, http/1.1: %llu requests, %llu refused, %llu connections accepted\n"
                "TLS model, h2: %llu requests (streams), %llu refused, %llu connections accepted, %llu chose h2\n",
                u(lookups.answered()), u(lookups.refused()), u(lookups.connections()), u(model.requests()),
                u(model.refused()), u(model.connections()), static_cast<double>(now_ns() - started) / 1e9,
                u(tls_http1_model.requests()), u(tls_http1_model.refused()), u(tls_http1_model.connections()),
                u(tls_h2_model.requests()), u(tls_h2_model.refused()), u(tls_h2_model.connections()),
                u(tls_h2_model.h2_connections()));
  out += tail;
  for (std::size_t ti : {via_lua, via_go}) {
    std::snprintf(tail, sizeof tail, "lookup stand-in (%s's): %llu answered, %llu refused, %llu connections accepted\n",
                  L.procs[ti].name.c_str(), u(L.lookups[ti]->answered()), u(L.lookups[ti]->refused()),
                  u(L.lookups[ti]->connections()));
    out += tail;
  }
  if (!L.syscall_mix.empty()) {
    out += "most frequent system calls (strace -c, after the rounds):\n";
    for (const auto& m : L.syscall_mix) out += "  " + m + "\n";
  }
  out += L.burst;
  out += cpu_share(L);
  out += failures_seen(L);
  if (opt.detail) {
    out += "\nper-round figures, in round order:\n" + L.res.detail();
    if (L.with_metrics) out += "metrics table, per-round figures:\n" + L.metrics_res.detail();
  }
  int status = 0;
  for (std::size_t ti : proxy_targets) {
    if (L.procs[ti].error.empty()) continue;
    out += L.procs[ti].name + " did not serve: " + L.procs[ti].error + "\n";
    // The full-job peers are optional (their packages may be missing); the service and plain
    // nginx are what the run is for.
    if (ti == via_nginx || ti == via_service) status = 1;
  }
  for (const auto& n : L.remarks) out += "note: " + n + "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);

  for (auto& p : L.procs) stop_proxy(p);
  publish_pids(L);
  return status;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--lookup-client") return bench::lookup_client(std::atoi(argv[2]));
  auto opt = bench::parse_args(argc, argv);
  if (!opt) {
    std::fprintf(stderr,
                 "usage: speech-bench [--detail] --proxy PATH --nginx PATH [--nginx-lua CONF] [--go-peer PATH]\n"
                 "                   [--rounds N] [--small-ms MS] [--limit-s S]\n"
                 "                   [--only WORKLOAD[,WORKLOAD...]] [--burst-wait-s S]\n"
                 "  WORKLOAD: a main-table workload by name, \"tls NAME\" for the TLS table's, or \"burst\"\n"
                 "  needs root (it creates its own network namespace)\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  return bench::run(*opt);
}
