/*
 * Launches the proxies being compared as child processes, each given a CPU, and reads their CPU
 * time and memory. A start function prepares the configuration, launches the child, waits until it
 * listens and only then fills in pids. Failures come back as text in error, so callers must check
 * that before sending load. Measurements sum over pids, and stop_proxy uses the same list to find
 * nginx workers that outlived their master.
 */
#include "proxies.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "system.hpp"
#include "tests/support/process_status.hpp"
#include "tests/support/raw_client.hpp"

namespace bench {

namespace {

// Applies separately to the wait for the port and to the wait for nginx's worker.
constexpr auto start_limit = std::chrono::seconds(10);
constexpr auto stop_grace = std::chrono::seconds(3);

// Returns what the command printed, or an empty string if it could not be run; the exit status is
// dropped. Only standard output is captured, so callers add 2>&1 for nginx, which prints its
// version and build options on standard error.
std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Temp folders are compiled in under /var/lib; every module that has one gets its own here.
std::string temp_paths(const std::string& dir, const std::string& configure_args) {
  // The three optional modules get a line only if they were not compiled out, because nginx
  // refuses to start on a directive it does not know. Empty configure_args therefore produces all
  // the lines.
  std::string out = "  client_body_temp_path " + dir + "/client_body;\n  proxy_temp_path " + dir + "/proxy;\n";
  for (const char* m : {"fastcgi", "uwsgi", "scgi"})
    if (configure_args.find(std::string("--without-http_") + m + "_module") == std::string::npos)
      out += std::string("  ") + m + "_temp_path " + dir + "/" + m + ";\n";
  return out;
}

// On false, error holds the reason and no child is left behind, so a start function can return p
// as it is.
bool wait_listening(proxy_process& p, std::uint16_t port) {
  if (p.main <= 0) {
    p.error = "could not start";
    return false;
  }
  // An open port alone proves little: another process may hold it while this child failed to bind
  // and exited. Hence the second check, that the child is still alive.
  if (testing_support::wait_for_listener("127.0.0.1", port, start_limit) && proxy_running(p)) return true;
  p.error = "not listening on 127.0.0.1:" + std::to_string(port) + "; log:\n" + tail_lines(read_file(p.log_path), 10);
  stop_proxy(p);
  return false;
}

// The port can accept connections before the master has forked its worker, so this looks every 20
// ms. The list is empty if none appears in time.
std::vector<pid_t> nginx_workers(pid_t master) {
  auto deadline = std::chrono::steady_clock::now() + start_limit;
  for (;;) {
    auto w = children_of(master);
    if (!w.empty() || std::chrono::steady_clock::now() >= deadline) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string nginx_config(const nginx_setup& s, const std::string& configure_args) {
  const std::string& d = s.dir;
  // With "daemon off" nginx stays the process that start_child launched, so its pid is the
  // master's. HTTP/1.1 and the emptied Connection header let the upstream connections be kept and
  // reused instead of closed after each reply.
  return "daemon off;\nmaster_process on;\nworker_processes 1;\nworker_rlimit_nofile 16384;\n"
         "pid " + d + "/nginx.pid;\nerror_log " + d + "/nginx-error.log warn;\n"
         "events {\n  worker_connections 8192;\n}\n"
         "http {\n  access_log off;\n" + temp_paths(d, configure_args) +
         "  upstream model {\n    server " + s.upstream + ";\n    keepalive 64;\n    keepalive_requests 1000000;\n  }\n"
         "  server {\n    listen 127.0.0.1:" + std::to_string(s.port) + " backlog=4096;\n"
         "    location / {\n      proxy_pass http://model;\n      proxy_http_version 1.1;\n"
         "      proxy_set_header Connection \"\";\n      proxy_buffering off;\n"
         // Reads of up to 32 KiB, as the service makes: nginx's one-page default would cap its
         // bulk rate by the number of calls, not by its work.
         "      proxy_buffer_size 32k;\n      proxy_buffers 4 32k;\n"
         "      proxy_request_buffering off;\n    }\n  }\n}\n";
}

proxy_process start_nginx(const nginx_setup& s) {
  proxy_process p;
  p.name = "nginx";
  p.log_path = s.dir + "/nginx-stderr.log";
  std::string conf = s.dir + "/nginx.conf";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before nginx reads it.
  std::ofstream(conf) << nginx_config(s, command_output("'" + s.binary + "' -V 2>&1"));
  child_command cmd{{s.binary, "-p", s.dir + "/", "-c", conf, "-e", s.dir + "/nginx-error.log"},
                  {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                  p.log_path,
                  s.cpu};
  p.main = start_child(cmd);
  if (!wait_listening(p, s.port)) return p;
  p.pids.push_back(p.main);
  for (pid_t w : nginx_workers(p.main)) p.pids.push_back(w);
  // The master alone makes one entry, so fewer than two means no worker. nginx is still running in
  // this case, and the caller must still call stop_proxy.
  if (p.pids.size() < 2) p.error = "no worker process found";
  return p;
}

namespace {

void replace_all(std::string& text, const std::string& name, const std::string& value) {
  // The search resumes after the inserted value, so a value that contains the name itself cannot
  // loop forever.
  for (std::size_t at = 0; (at = text.find(name, at)) != std::string::npos; at += value.size())
    text.replace(at, name.size(), value);
}

// nginx's master and its one worker, once it listens.
proxy_process watch_nginx(proxy_process p, const std::string& binary, const std::string& dir, const std::string& conf,
                          const std::string& error_log, std::uint16_t port, int cpu) {
  // p must arrive with log_path set: the child is launched with it, and wait_listening quotes the
  // end of that file on failure.
  child_command cmd{{binary, "-p", dir + "/", "-c", conf, "-e", error_log},
                    {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                    p.log_path,
                    cpu};
  p.main = start_child(cmd);
  if (!wait_listening(p, port)) return p;
  p.pids.push_back(p.main);
  for (pid_t w : nginx_workers(p.main)) p.pids.push_back(w);
  if (p.pids.size() < 2) p.error = "no worker process found";
  return p;
}

}  // namespace

proxy_process start_nginx_lua(const nginx_lua_setup& s) {
  proxy_process p;
  p.name = "nginx+lua";
  p.log_path = s.dir + "/nginx-lua-stderr.log";
  std::string text = s.config_template.empty() ? std::string() : read_file(s.config_template);
  if (text.empty()) {
    // Returning before the launch leaves main at -1, so proxy_running reports false.
    p.error = s.config_template.empty() ? "no --nginx-lua configuration given" : "cannot read " + s.config_template;
    return p;
  }
  // Without the Lua module (Debian's libnginx-mod-http-lua) nginx would only say so in its log.
  for (const char* m : {"/usr/lib/nginx/modules/ngx_http_lua_module.so", "/usr/lib/nginx/modules/ndk_http_module.so"})
    if (::access(m, R_OK) != 0) {
      p.error = std::string("missing ") + m + " (apt-get install libnginx-mod-http-lua lua-cjson)";
      return p;
    }
  // A folder apart from the one plain nginx uses, so the two servers do not share temp files.
  std::string temp = s.dir + "/lua-temp";
  std::filesystem::create_directories(temp);
  ::chmod(temp.c_str(), 0777);
  // This marker is replaced by whole directives, chosen by how this binary was built; the others
  // stand for single values. A marker the template lacks is skipped.
  replace_all(text, "@TEMP_PATHS@", temp_paths(temp, command_output("'" + s.binary + "' -V 2>&1")));
  replace_all(text, "@DIR@", s.dir);
  replace_all(text, "@PORT@", std::to_string(s.port));
  replace_all(text, "@LOOKUP@", s.lookup);
  replace_all(text, "@BOX@", s.box_domain);
  std::string conf = s.dir + "/nginx-lua.conf";
  std::ofstream(conf) << text;
  return watch_nginx(std::move(p), s.binary, s.dir, conf, s.dir + "/nginx-lua-error.log", s.port, s.cpu);
}

proxy_process start_go_peer(const go_peer_setup& s) {
  proxy_process p;
  p.name = "go";
  p.log_path = s.dir + "/go-peer.log";
  // Checked up front so that the error names the binary instead of reporting a port that never
  // opened.
  if (s.binary.empty() || ::access(s.binary.c_str(), X_OK) != 0) {
    p.error = s.binary.empty() ? "no --go-peer binary given (is golang-go installed?)" : "cannot run " + s.binary;
    return p;
  }
  child_command cmd{{s.binary, "-listen", "127.0.0.1:" + std::to_string(s.port), "-lookup-proxy", s.lookup_proxy,
                     "-box", s.box_domain},
                    {},
                    p.log_path,
                    s.cpu};
  p.main = start_child(cmd);
  if (!wait_listening(p, s.port)) return p;
  p.pids.push_back(p.main);
  return p;
}

proxy_process start_service(const service_setup& s) {
  proxy_process p;
  p.name = "speech-proxy";
  p.log_path = s.dir + "/speech-proxy.log";
  // The service is configured through its environment alone. The port is not passed on, so s.port
  // must be the one the service opens by itself; it is used only to wait for the listener.
  std::vector<std::string> env{"ONDREL_BOX_DOMAIN=" + s.box_domain, "HTTP_PROXY=" + s.http_proxy};
  if (!s.ca_file.empty()) env.push_back("SSL_CERT_FILE=" + s.ca_file);
  if (!s.metrics_listen.empty()) {
    env.push_back("SPEECH_METRICS_LISTEN=" + s.metrics_listen);
    // The longer name tells this run apart from one without metrics.
    p.name += ", metrics on";
  }
  child_command cmd{{s.binary}, std::move(env), p.log_path, s.cpu};
  p.main = start_child(cmd);
  if (!wait_listening(p, s.port)) return p;
  p.pids.push_back(p.main);
  return p;
}

void stop_proxy(proxy_process& p) {
  // Workers are not the harness's children: if the master had to be killed before it could
  // end them, they are ended here, by the ids found at start, if those still name nginx.
  bool clean = stop_child(p.main, stop_grace);
  // Comparing the process name guards against a pid that the system has since given to another
  // program.
  for (pid_t pid : p.pids)
    if (!clean && pid != p.main && read_file("/proc/" + std::to_string(pid) + "/comm").rfind("nginx", 0) == 0)
      ::kill(pid, SIGKILL);
  // After this proxy_running is false and both sums below are zero, so take the measurements
  // before stopping.
  p.main = -1;
  p.pids.clear();
}

bool proxy_running(const proxy_process& p) { return p.main > 0 && child_running(p.main); }

std::string nginx_version(const std::string& binary) {
  std::string v = command_output("'" + binary + "' -v 2>&1");
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  // Turns "nginx version: nginx/X" into "nginx/X". Without that marker the whole output is
  // returned, which keeps a shell error visible.
  auto slash = v.find("nginx/");
  return slash == std::string::npos ? v : v.substr(slash);
}

std::int64_t cpu_time_ns(const proxy_process& p) {
  std::int64_t sum = 0;
  // A negative reading counts as zero, so one unreadable process cannot lower the sum.
  for (pid_t pid : p.pids) sum += std::max<std::int64_t>(0, cpu_time_ns(pid));
  return sum;
}

std::int64_t rss_kib(const proxy_process& p, const char* line) {
  std::int64_t sum = 0;
  // A process without the line adds zero. Resident pages shared by nginx's master and worker are
  // counted in both.
  for (pid_t pid : p.pids) sum += static_cast<std::int64_t>(testing_support::status_kib(pid, line).value_or(0));
  return sum;
}

}  // namespace bench
