// demo-box: the whole demo on one machine. It opens the page's port on the host, moves itself
// into a private network, starts the platform stand-in, the two models and the real speech-proxy
// there, and serves the page, relaying the page's requests into that network.
//
//   DEMO_PORT=8000 DEMO_STATE=~/.local/state/speech-demo demo-box
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "demo/box/children.hpp"
#include "demo/box/diag_log.hpp"
#include "demo/box/ingress.hpp"
#include "demo/box/netns.hpp"
#include "server/server.hpp"

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

constexpr const char* box_domain = "mybox.ondrel.home";
// These addresses are set up on the private network's loopback, so they must match the list main
// gives to enter_private_network. The models can share model_port because each has its own
// address.
constexpr const char* platform_addr = "10.99.0.1";
constexpr unsigned short platform_port = 3128;
constexpr const char* plain_addr = "10.99.0.2";
constexpr const char* clone_addr = "10.99.0.3";
constexpr unsigned short model_port = 8000;
constexpr unsigned short service_port = 8080;

void say(const std::string& text) { std::cerr << "demo-box: " << text << std::endl; }

// The host's listening socket, opened before the box leaves the host's network.
int open_host_listener(unsigned short port) {
  // Close-on-exec keeps the started programs from inheriting the port, which would otherwise stay
  // taken while one of them lived.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // close() may overwrite errno, which main still needs for its message.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

std::optional<unsigned short> port_from_env() {
  const char* text = std::getenv("DEMO_PORT");
  if (!text || !*text) return 8000;
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  // "80a" stops at the "a" and "70000" is out of range; both give nullopt. A number too big for
  // long is clamped by strtol and fails the range check as well.
  if (*end != '\0' || n < 1 || n > 65535) return std::nullopt;
  return static_cast<unsigned short>(n);
}

std::string state_dir() {
  if (const char* s = std::getenv("DEMO_STATE"); s && *s) return s;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/root") + "/.local/state/speech-demo";
}

// Reads the service's standard error: every line is echoed to the box's, timing lines are kept.
void take_service_output(std::string_view bytes, demo_box::line_splitter& lines, demo_box::diag_log& diag) {
  // Echoed as raw bytes before splitting, so a partial line shows at once and lines that are not
  // timing lines still reach the output.
  std::cerr.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::cerr.flush();
  lines.feed(bytes, [&](std::string_view line) { diag.add(line); });
}

net::awaitable<void> read_service_log(net::posix::stream_descriptor& pipe, demo_box::line_splitter& lines,
                                      demo_box::diag_log& diag) {
  std::array<char, 8192> buf;
  for (;;) {
    // as_tuple turns errors into values, so the last bytes are handled before the loop ends. End
    // of file arrives once every write end of the pipe is closed, which is why main closes its own
    // copy after starting the service.
    auto [ec, n] = co_await pipe.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    if (n > 0) take_service_output(std::string_view(buf.data(), n), lines, diag);
    if (ec) co_return;
  }
}

// Stops the children one by one, newest first: SIGTERM, then SIGKILL when one is still there
// after the service's own drain time and a little more.
net::awaitable<void> stop_children(demo_box::children& kids) {
  net::steady_timer tick(co_await net::this_coro::executor);
  // Taking the child off the list first leaves its reaping to this coroutine; kids no longer holds
  // the pid, so its destructor will not signal it again.
  while (auto c = kids.take_newest()) {
    ::kill(c->pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 35s;
    std::optional<int> status;
    while (!(status = demo_box::reap_now(c->pid)) && std::chrono::steady_clock::now() < deadline) {
      // Polls every 20 ms with an awaited timer, not a blocking wait, so the event loop keeps
      // serving replies between checks.
      tick.expires_after(20ms);
      co_await tick.async_wait(net::as_tuple(net::use_awaitable));
    }
    if (!status) {
      say(c->name + " did not stop in time; killing it");
      ::kill(c->pid, SIGKILL);
      int st = 0;
      ::waitpid(c->pid, &st, 0);
      status = st;
    }
    say("stopped " + c->name + " (pid " + std::to_string(c->pid) + "), " + demo_box::describe_status(*status));
  }
}

// Removed from each program's environment, so the caller's proxy settings do not reach the private
// network. main then gives speech-proxy its own HTTP_PROXY and ONDREL_BOX_DOMAIN.
const std::vector<std::string> proxy_variables = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                                  "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy",
                                                  "REQUEST_METHOD", "ONDREL_BOX_DOMAIN"};

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  auto port = port_from_env();
  if (!port) {
    say("DEMO_PORT must be a port number");
    return 1;
  }
  // Has to come before enter_private_network: a socket stays in the network namespace it was made
  // in, so the host's browser can still reach this one after the box has moved.
  const int host_fd = open_host_listener(*port);
  if (host_fd < 0) {
    say("cannot listen on 127.0.0.1:" + std::to_string(*port) + ": " + std::strerror(errno));
    return 1;
  }
  // Done while there is one thread and no child: unshare refuses a new user namespace to a
  // multithreaded process, and children inherit the namespace they are forked in.
  if (auto err = demo_box::enter_private_network({"10.99.0.1/32", "10.99.0.2/32", "10.99.0.3/32"})) {
    say("cannot make the demo's private network (" + *err + ").");
    say("The demo needs root, or a kernel that allows unprivileged user namespaces (try `sudo make demo`).");
    return 1;
  }

  const std::string state = state_dir();
  std::error_code fsec;
  std::filesystem::create_directories(state, fsec);
  if (fsec) {
    say("cannot create the state directory " + state + ": " + fsec.message());
    return 1;
  }

  // SIGINT, SIGTERM and SIGCHLD are caught from here on and handled once the event loop runs, so
  // none is lost while the programs start.
  net::io_context io{1};
  net::signal_set stop_signals(io, SIGINT, SIGTERM);
  net::signal_set child_signals(io, SIGCHLD);

  int pipe_fds[2];
  // With O_CLOEXEC the platform and the models do not keep a write end open, which would hold back
  // end of file on the service's log.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    say(std::string("pipe: ") + std::strerror(errno));
    return 1;
  }
  demo_box::children kids;
  const auto env = demo_box::environment_without(proxy_variables, {});
  auto start = [&](demo_box::child_spec spec, const char* addr, unsigned short listen_port) {
    const std::string name = spec.name;
    const pid_t pid = kids.start(spec);
    if (pid < 0) {
      say("cannot start " + name);
      return false;
    }
    say("started " + name + " (pid " + std::to_string(pid) + ")");
    std::optional<demo_box::exited> died;
    // The lambda reaps between tries and stores what it finds, so an early death ends the wait at
    // once. died can name a program started earlier, which is why the message uses died->name. An
    // empty died means the 15 s ran out.
    if (!demo_box::wait_listening(addr, listen_port, 15s, [&] { return !(died = kids.reap()); })) {
      if (died) say(died->name + " (pid " + std::to_string(died->pid) + ") " + died->how + " while starting");
      else say(name + " did not come up on " + std::string(addr) + ":" + std::to_string(listen_port) + " within 15 s");
      return false;
    }
    return true;
  };
  const std::string models_url_plain = std::string("http://") + plain_addr + ":" + std::to_string(model_port) + "/v1";
  const std::string models_url_clone = std::string("http://") + clone_addr + ":" + std::to_string(model_port) + "/v1";
  // The && chain starts each program only once the one before it answers, and stops at the first
  // failure. The service comes last, which also makes it the newest child and so the first to be
  // stopped.
  bool up =
      start({"demo-platform",
             {DEMO_PLATFORM_BINARY, "--listen", std::string(platform_addr) + ":" + std::to_string(platform_port),
              "--state", state, "--box", box_domain, "--model",
              "package=espeak,id=plain,url=" + models_url_plain + ",key=demo-key,label=espeak (plain)", "--model",
              "package=qwen3tts,id=clone,url=" + models_url_clone + ",key=demo-key,label=qwen3tts (clone mode)"},
             env},
            platform_addr, platform_port) &&
      start({"demo-model (plain)",
             {DEMO_MODEL_BINARY, "--listen", std::string(plain_addr) + ":" + std::to_string(model_port), "--family",
              "plain"},
             env},
            plain_addr, model_port) &&
      start({"demo-model (qwen3tts)",
             {DEMO_MODEL_BINARY, "--listen", std::string(clone_addr) + ":" + std::to_string(model_port), "--family",
              "qwen3tts"},
             env},
            clone_addr, model_port) &&
      start({"speech-proxy",
             {SPEECH_PROXY_BINARY},
             demo_box::environment_without(
                 proxy_variables, {std::string("ONDREL_BOX_DOMAIN=") + box_domain,
                                   std::string("HTTP_PROXY=http://") + platform_addr + ":" + std::to_string(platform_port)}),
             pipe_fds[1]},
            "127.0.0.1", service_port);
  ::close(pipe_fds[1]);
  // No event loop is running yet, so the blocking stop_all is used, and the read end has no owner
  // to close it.
  if (!up) {
    kids.stop_all(5s);
    ::close(pipe_fds[0]);
    return 1;
  }

  demo_box::diag_log diag;
  demo_box::line_splitter service_lines;
  // Takes over the read end. What the service wrote since it started has waited in the pipe's
  // buffer.
  net::posix::stream_descriptor service_log(io, pipe_fds[0]);
  net::co_spawn(io, read_service_log(service_log, service_lines, diag), net::detached);

  demo_box::ingress_config config;
  config.page_dir = DEMO_BOX_PAGE_DIR;
  config.service_url = "http://127.0.0.1:" + std::to_string(service_port);
  config.platform_url = std::string("http://") + platform_addr + ":" + std::to_string(platform_port);
  config.models = {{"plain", models_url_plain}, {"clone", models_url_clone}};
  demo_box::ingress front(io.get_executor(), config, diag);

  httpd::error_code ec;
  auto acceptor = httpd::adopt_listener(io, host_fd, ec);
  if (!acceptor) {
    say("cannot use the listening socket: " + ec.message());
    kids.stop_all(5s);
    return 1;
  }
  httpd::server server(*acceptor, front, httpd::limits{});

  int exit_code = 0;
  bool stopping = false, children_stopped = false, ingress_stopped = false;
  // The children and the server finish in either order; the loop is stopped only when both have.
  auto maybe_done = [&] {
    if (children_stopped && ingress_stopped) io.stop();
  };
  auto shut_down = [&](int code) {
    // Later calls change nothing, so the first reason decides the exit code. The flag also keeps
    // on_child and the server's completion from reporting an expected end as a failure.
    if (stopping) return;
    stopping = true;
    exit_code = code;
    server.stop();
    // The loop keeps running meanwhile, so replies still streaming reach the browser while the
    // service (the newest child, stopped first) drains them.
    net::co_spawn(io, stop_children(kids), [&](std::exception_ptr) {
      children_stopped = true;
      maybe_done();
    });
  };
  stop_signals.async_wait([&](const httpd::error_code& e, int signal) {
    if (e) return;
    say(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    shut_down(0);
  });
  // A std::function so that it can name itself when it waits again; a signal set delivers one
  // signal per wait. Once stopping it does not wait again, because stop_children reaps by polling.
  std::function<void(const httpd::error_code&, int)> on_child = [&](const httpd::error_code& e, int) {
    if (e || stopping) return;
    if (auto gone = kids.reap()) {
      say(gone->name + " (pid " + std::to_string(gone->pid) + ") " + gone->how + " unexpectedly; stopping the demo");
      shut_down(1);
      return;
    }
    child_signals.async_wait(on_child);
  };
  child_signals.async_wait(on_child);
  net::co_spawn(io, server.run(), [&](std::exception_ptr e, httpd::error_code result) {
    ingress_stopped = true;
    // run() ending before shut_down was called means serving failed, so the children are stopped
    // and the exit code is 1.
    if (!stopping) {
      say(std::string("serving the page failed: ") + (e ? "exception" : result.message()));
      shut_down(1);
    }
    maybe_done();
  });
  // A child that ended before the loop started has already sent its SIGCHLD.
  if (auto gone = kids.reap()) {
    // Stopping the children is only queued here; io.run() below carries it out.
    say(gone->name + " (pid " + std::to_string(gone->pid) + ") " + gone->how + " unexpectedly");
    shut_down(1);
  } else {
    std::cout << "Demo box ready: http://127.0.0.1:" << *port << std::endl;
  }
  io.run();
  return exit_code;
}
