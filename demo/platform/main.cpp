// demo-platform: the platform's settings database and compute pod for the demo box, played by one
// HTTP proxy that answers the speech relay's lookups itself, plus the settings page's API.
//
//   demo-platform --listen 10.99.0.1:3128 --state /var/lib/demo --box mybox.ondrel.home
//     --model package=espeak,id=plain,url=http://10.99.0.2:8000/v1,key=demo-key
//     --model package=qwen3tts,id=clone,url=http://10.99.0.3:8000/v1,key=demo-key
#include <csignal>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/log.hpp"
#include "build_settings.hpp"
#include "demo/platform/models.hpp"
#include "demo/platform/service.hpp"
#include "demo/platform/settings_store.hpp"
#include "proxy/startup.hpp"

namespace {

constexpr const char* usage =
    "usage: demo-platform --listen ADDRESS:PORT --state DIR --box BOX_DOMAIN\n"
    "                     --model package=P,id=I,url=U[,key=K][,label=L] [--model ...]\n";

struct options {
  httpd::tcp::endpoint listen;
  std::string state;
  std::string box_domain;
  std::vector<platform::model> models;
};

// "1.2.3.4:80" or "[::1]:80".
std::optional<httpd::tcp::endpoint> parse_endpoint(std::string text) {
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:80"
  // splits into "[::1]" and "80".
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  // make_address expects the bare address, so the brackets come off.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  // At most five digits and nothing else: stoul then cannot throw, as 99999 is the largest value
  // it can see. The check below removes 65536 to 99999.
  if (ec || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long n = std::stoul(port);
  if (n > 65535) return std::nullopt;
  return httpd::tcp::endpoint(address, static_cast<unsigned short>(n));
}

// Arguments are read as name and value pairs, so a name without a value fails. A repeated
// --listen, --state or --box overrides the earlier one, while each --model adds an entry.
std::optional<options> parse_options(int argc, char** argv) {
  options o;
  bool have_listen = false;
  std::vector<platform::model> models;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    if (name == "--listen") {
      auto e = parse_endpoint(value);
      if (!e) return std::nullopt;
      o.listen = *e;
      have_listen = true;
    } else if (name == "--state") {
      o.state = value;
    } else if (name == "--box") {
      o.box_domain = value;
    } else if (name == "--model") {
      auto m = platform::parse_model(value);
      if (!m) {
        std::cerr << "demo-platform: bad --model " << value << "\n";
        return std::nullopt;
      }
      models.push_back(std::move(*m));
    } else {
      return std::nullopt;
    }
  }
  // The table can be checked only once all models are collected, since ids are compared with each
  // other. Its message is printed here because the usage text alone would not tell which rule
  // failed.
  auto table = platform::model_table(std::move(models));
  if (!table) std::cerr << "demo-platform: at least one --model is needed, and deployment ids must differ\n";
  if (!have_listen || o.state.empty() || !table ||
      !relay::validBoxDomain(o.box_domain, build_settings::box_domain_suffix))
    return std::nullopt;
  o.models = std::move(*table);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the peer has closed then returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  auto opts = parse_options(argc, argv);
  if (!opts) {
    std::cerr << usage << "BOX_DOMAIN is one label followed by \"." << build_settings::box_domain_suffix << "\"\n";
    // Exit status 2 stands for a bad command line, 1 for a failure while starting or serving.
    return 2;
  }
  try {
    // Declared before svc, which keeps a reference to it; destruction in reverse order keeps that
    // reference valid. A store that cannot be opened throws into the handler below.
    platform::settings_store store(opts->state);
    platform::service svc(store, opts->models, relay::boxName(opts->box_domain, build_settings::box_domain_suffix));

    // One thread runs this context, so the handlers below share stopping and served without a
    // lock.
    boost::asio::io_context io{1};
    httpd::error_code ec;
    auto acceptor = httpd::open_listener(io, opts->listen, ec);
    if (!acceptor) {
      logx::line("listen: " + ec.message());
      return 1;
    }
    logx::line("demo platform listening on " + acceptor->local_endpoint(ec).address().to_string() + ":" +
               std::to_string(acceptor->local_endpoint(ec).port()));

    httpd::server server(*acceptor, svc, httpd::limits{});
    boost::asio::signal_set stop_signals(io, SIGTERM, SIGINT);
    bool stopping = false;
    // An error here means the wait was cancelled, not that a signal came. The flag is set before
    // stop() so that the exit code can tell a requested end from one the server came to by itself.
    stop_signals.async_wait([&](const httpd::error_code& e, int) {
      if (e) return;
      stopping = true;
      server.stop();
    });
    httpd::error_code served;
    // Runs when the server's coroutine ends. An exception is turned into an error code so it
    // cannot pass for a clean end. io.stop() is needed because the signal wait may still be
    // pending and would keep run() from returning.
    boost::asio::co_spawn(io, server.run(), [&](std::exception_ptr e, httpd::error_code result) {
      served = e ? boost::asio::error::make_error_code(boost::asio::error::fault) : result;
      io.stop();
    });
    io.run();
    // Success needs both a signal and an error-free end; a server that stops unasked gives 1 even
    // without an error.
    if (stopping && !served) return 0;
    logx::line("serve: " + served.message());
    return 1;
  } catch (const std::exception& e) {
    logx::line(std::string("demo-platform: ") + e.what());
    return 1;
  }
}
