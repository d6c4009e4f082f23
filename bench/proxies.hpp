#pragma once
// Starting and stopping the two proxies under test, pinned to their own CPU.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct proxy_process {
  std::string name;
  pid_t main = -1;         // the harness's child
  std::vector<pid_t> pids;  // every process whose CPU and memory count (nginx: master and worker)
  std::string log_path;
  std::string error;       // why it is not serving; empty while it is
};

struct nginx_setup {
  std::string binary;
  std::string dir;  // prefix, configuration, pid file, logs and temp folders
  std::uint16_t port = 0;
  std::string upstream;  // ip:port of the model
  int cpu = 1;
};

struct service_setup {
  std::string binary;
  std::string dir;  // its log
  std::string box_domain;
  std::string http_proxy;
  std::string ca_file;  // SSL_CERT_FILE: the TLS model's CA, so the service verifies it as usual
  std::uint16_t port = 8080;  // fixed in the service
  int cpu = 1;
  std::string metrics_listen;  // SPEECH_METRICS_LISTEN, when set
};

// nginx doing the relay's whole job in Lua, from a configuration template with @NAMES@ to fill.
struct nginx_lua_setup {
  std::string binary;
  std::string config_template;  // empty: not given
  std::string dir;
  std::uint16_t port = 0;
  std::string lookup;  // ip:port of its lookup stand-in
  std::string box_domain;
  int cpu = 1;
};

// The Go peer, built before the run (empty binary: not built).
struct go_peer_setup {
  std::string binary;
  std::string dir;  // its log
  std::uint16_t port = 0;
  std::string lookup_proxy;  // http://ip:port of its lookup stand-in
  std::string box_domain;
  int cpu = 1;
};

// nginx as a streaming reverse proxy: no buffering either way, HTTP/1.1 keep-alive upstream,
// one worker, no access log.
std::string nginx_config(const nginx_setup& s, const std::string& configure_args);
proxy_process start_nginx(const nginx_setup& s);
proxy_process start_nginx_lua(const nginx_lua_setup& s);
proxy_process start_go_peer(const go_peer_setup& s);
proxy_process start_service(const service_setup& s);
void stop_proxy(proxy_process& p);
bool proxy_running(const proxy_process& p);
std::string nginx_version(const std::string& binary);

std::int64_t cpu_time_ns(const proxy_process& p);
std::int64_t rss_kib(const proxy_process& p, const char* line = "VmRSS");

}  // namespace bench
