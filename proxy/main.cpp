// Start-up: validate the box domain, build the handler and serve it on port 8080.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "base/memory_release.hpp"
#include "base/service_manager.hpp"
#include "base/stack_thread.hpp"
#include "build_settings.hpp"
#include "client/transport.hpp"
#include "io/loop.hpp"
#include "io/signals.hpp"
#include "io/timer.hpp"
#include "metrics/listener.hpp"
#include "proxy/figures.hpp"
#include "proxy/pipeline.hpp"
#include "proxy/startup.hpp"
#include "server/server.hpp"

namespace {

constexpr unsigned short listenPort = 8080;
// The event loop runs on a stack of this size, whatever the platform gives a main thread: the
// JSON reader recurses once per level of nesting, and a document may be nested 10,000 deep
// (about 1.6 MiB of stack in the release build, 7.5 MiB in the sanitizer build: a quarter of this).
constexpr std::size_t loopStack = 32 * 1024 * 1024;
// Connections that must have ended since their peak before freed memory is handed back.
constexpr std::size_t burstConnections = 64;

// Every local address: one dual-stack socket, or IPv4 alone where IPv6 is switched off.
std::unique_ptr<io::listener> listenEverywhere(boost::asio::io_context& io, httpd::error_code& ec) {
  auto a = httpd::open_listener(io, {httpd::tcp::v6(), listenPort}, ec);
  if (!a && (ec == boost::asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available))
    a = httpd::open_listener(io, {httpd::tcp::v4(), listenPort}, ec);
  return a;
}

// Descriptors: the soft limit goes up to the hard one. Browser connections and the requests'
// own lookup and model connections share one budget; a sixteenth of the descriptors (at least
// 64) stays out of it for the process itself and for lookups that start while it fills.
httpd::limits serverLimits() {
  httpd::limits lim;
  lim.descriptors_elsewhere = [] { return outbound::connections_open(); };
  rlimit fds{};
  if (::getrlimit(RLIMIT_NOFILE, &fds) != 0) return lim;
  if (fds.rlim_cur < fds.rlim_max) {
    rlimit raised = fds;
    raised.rlim_cur = fds.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) fds = raised;
  }
  if (fds.rlim_cur == RLIM_INFINITY) return lim;
  std::size_t total = static_cast<std::size_t>(fds.rlim_cur);
  std::size_t reserve = std::max<std::size_t>(64, total / 16);
  lim.max_connections = total > reserve ? total - reserve : 1;
  return lim;
}

// A setting the service cannot start with: its line in the log and exit status 1, which the unit
// does not restart. Connections already waiting on a socket from the service manager are closed
// first, so that their clients learn at once instead of waiting for a process that will not come.
int settingError(const std::string& line) {
  service_manager::close_waiting_connections();
  logx::line(line);
  return 1;
}

// SPEECH_METRICS_LISTEN: unset or empty, no metrics listener (nullopt); else where it listens,
// or an error line.
std::optional<metrics::listen_address> metricsSetting(std::string& error) {
  const char* value = std::getenv("SPEECH_METRICS_LISTEN");
  if (!value || !*value) return std::nullopt;
  auto where = metrics::parse_listen_address(value);
  if (!where)
    error = "SPEECH_METRICS_LISTEN must be empty, HOST:PORT (an IPv4 address, or an IPv6 address in brackets, and a "
            "port from 1 to 65535) or unix:PATH (an absolute path)";
  return where;
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT come as events of the event loop; blocked here, before any thread is
  // started, every thread inherits the mask.
  if (!io::signal_watch::block({SIGTERM, SIGINT})) {
    logx::line("the stop signals could not be blocked");
    return 1;
  }
  const char* env = std::getenv("ONDREL_BOX_DOMAIN");
  std::string boxDomain = env ? env : "";
  if (!relay::validBoxDomain(boxDomain, build_settings::box_domain_suffix))
    return settingError("ONDREL_BOX_DOMAIN is required");
  httpd::limits lim = serverLimits();
  // How long a browser may leave its request body unsent, or the reply unread, before the
  // request ends and lets go of what it holds.
  struct {
    const char* name;
    std::chrono::milliseconds& limit;
  } silences[] = {{"SPEECH_BODY_TIMEOUT", lim.body_timeout}, {"SPEECH_SEND_TIMEOUT", lim.send_timeout}};
  for (auto& s : silences) {
    auto value = relay::secondsSetting(std::getenv(s.name), std::chrono::duration_cast<std::chrono::seconds>(s.limit));
    if (!value) return settingError(std::string(s.name) + " must be a whole number of seconds from 1 to 86400");
    s.limit = *value;
  }
  std::string metricsError;
  std::optional<metrics::listen_address> metricsAt = metricsSetting(metricsError);
  if (!metricsError.empty()) return settingError(metricsError);
  relay::figures();  // made now, not by the first request

  boost::asio::io_context io{1};
  // The service's own loop runs the process; the io_context is only its queue of handlers.
  io::loop& loop = io::own_loop(io);
  // The proxy environment is read once, for the life of the process.
  static const outbound::proxy_config proxies = outbound::proxy_config::from_process_environment();
  auto proxy = relay::newInferenceProxy(io.get_executor(), boxDomain, &proxies);
  // The figures are shown on a listener of their own, on this event loop. It is opened before the
  // service manager's socket is taken, so that a place it cannot listen on is a setting error
  // like the others.
  std::unique_ptr<metrics::exposition_listener> metricsListener;
  if (metricsAt) {
    httpd::error_code metricsEc;
    metricsListener =
        metrics::exposition_listener::open(io, *metricsAt, [] { return relay::figures().text(); }, metricsEc);
    if (!metricsListener)
      return settingError("SPEECH_METRICS_LISTEN=" + metricsAt->text + ": cannot listen there (" +
                          metricsEc.message() +
                          "): it must be an address of this machine that nothing else listens on, or a free path "
                          "in a writable folder");
    logx::line("metrics on " + metricsAt->text);
  }
  // A listener held by the service manager outlives this process: connections that arrive while
  // the service restarts wait in its backlog for the next process.
  service_manager::handed_listener handed = service_manager::take_listener();
  if (!handed.error.empty()) {
    logx::line(handed.error);
    return 1;
  }
  httpd::error_code ec;
  auto acceptor = handed.fd >= 0 ? httpd::adopt_listener(io, handed.fd, ec) : listenEverywhere(io, ec);
  if (!acceptor && handed.fd >= 0) {
    logx::line("the socket passed by the service manager: " + ec.message());
    return 1;
  }
  if (!acceptor) {
    logx::line("listen tcp :" + std::to_string(listenPort) + ": " + ec.message());
    return 1;
  }
  logx::line("listening on " + httpd::endpoint_text(acceptor->local_endpoint(ec)) +
             (handed.fd >= 0 ? " (socket passed by the service manager)" : ""));

  httpd::server server(*acceptor, *proxy, lim);
  if (metricsListener) {
    relay::figures().watch(server);
    boost::asio::co_spawn(io, metricsListener->run(), boost::asio::detached);
  }
  // SIGTERM and SIGINT stop the service gently: requests in flight may finish first.
  bool stopping = false;
  int signalError = 0;
  io::signal_watch stopSignals(
      loop, {SIGTERM, SIGINT},
      [&](int signal) {
        if (stopping) return;
        stopping = true;
        service_manager::notify_stopping();
        std::size_t open = server.stop();
        logx::line("stopping on signal " + std::to_string(signal) + ": " + std::to_string(open) +
                   " connections open, requests in flight have 30 s to finish");
      },
      signalError);
  if (signalError != 0) {
    logx::line("the stop signals: " + std::system_category().message(signalError));
    return 1;
  }
  httpd::error_code served;
  boost::asio::co_spawn(io, server.run(), [&](std::exception_ptr e, httpd::error_code result) {
    served = e ? boost::asio::error::make_error_code(boost::asio::error::fault) : result;
    io.stop();
  });
  // Gives memory back once a burst of connections has ended.
  memory::release_after_burst release(burstConnections);
  io::timer tick(loop);
  struct ticking {
    io::timer& tick;
    memory::release_after_burst& release;
    httpd::server& server;
    static void next(void* self) {
      auto& t = *static_cast<ticking*>(self);
      t.release.observe(t.server.open_connections() + outbound::connections_open());
      t.tick.arm(io::clock::now() + std::chrono::seconds(1), &ticking::next, self);
    }
  } ticker{tick, release, server};
  tick.arm(io::clock::now() + std::chrono::seconds(1), &ticking::next, &ticker);
  service_manager::notify_ready();
  // One malloc arena, as with the main thread alone: another thread would get an arena of its
  // own, which the hand-back of memory after a burst (base/memory_release) was not written for.
  ::mallopt(M_ARENA_MAX, 1);
  bool ran = threads::run_with_stack(loopStack, [&io, &loop] {
    // Log lines written in one pass of the event loop go out together at its end (gathering
    // belongs to the thread that runs the loop).
    logx::gather([&io] { boost::asio::post(io, [] { logx::flush(); }); });
    io::own_driver(loop, io).run();
    logx::stop_gathering();
  });
  if (!ran) {
    logx::line("the event loop's thread could not be started");
    return 1;
  }
  if (stopping && !served) {
    logx::line("stopped");
    return 0;
  }
  logx::line("serve: " + served.message());
  return 1;
}
