// demo-model: the demo box's speech model on libespeak-ng.
//   demo-model --listen ADDRESS:PORT --family plain|qwen3tts [--pace realtime|fast]
#include <charconv>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/log.hpp"
#include "demo/model/engine.hpp"
#include "demo/model/model_server.hpp"
#include "server/server.hpp"

namespace {

namespace net = boost::asio;

constexpr const char* usage =
    "usage: demo-model --listen ADDRESS:PORT --family plain|qwen3tts [--pace realtime|fast]\n";

// "127.0.0.1:8000" or "[::1]:8000": an IP literal and a port.
std::optional<httpd::tcp::endpoint> parseListen(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // What follows the bracket must be exactly a colon; "[::1]" alone is refused.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon turns "::1:8000" into "::1" and 8000; the address check below
    // then refuses it, since IPv6 needs brackets.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned short p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The whole text must be a number that fits 16 bits: "80x" fails on the leftover character,
  // "65536" on its range.
  if (port.empty() || ec != std::errc{} || ptr != port.data() + port.size()) return std::nullopt;
  // Passing an error code makes a bad address a nullopt rather than an exception; host names are
  // not looked up.
  httpd::error_code bad;
  auto address = net::ip::make_address(std::string(host), bad);
  if (bad || (address.is_v6() && !text.starts_with('['))) return std::nullopt;
  return httpd::tcp::endpoint(address, p);
}

}  // namespace

int main(int argc, char** argv) {
  // Without this, writing to a connection the client has closed could kill the process; now the
  // write reports an error.
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<httpd::tcp::endpoint> listen;
  std::optional<demo_model::family> kind;
  demo_model::serverOptions options;
  for (int i = 1; i < argc; i += 2) {  // every option takes a value
    const std::string_view arg = argv[i];
    // A missing last value becomes "", which none of the options accepts, so it ends in the error
    // below.
    const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
    bool known = true;
    if (arg == "--listen") {
      listen = parseListen(value);
      known = listen.has_value();
    } else if (arg == "--family") {
      if (value == "plain") kind = demo_model::family::plain;
      else if (value == "qwen3tts") kind = demo_model::family::qwen3tts;
      else known = false;
    } else if (arg == "--pace") {
      if (value == "realtime") options.speed = demo_model::pace::realtime;
      else if (value == "fast") options.speed = demo_model::pace::fast;
      else known = false;
    } else {
      known = false;
    }
    if (!known) {
      std::fprintf(stderr, "demo-model: bad argument %s %s\n%s", argv[i], std::string(value).c_str(), usage);
      // Exit status 2 means a bad command line; 1 means that starting or serving failed.
      return 2;
    }
  }
  if (!listen || !kind) {
    std::fputs(usage, stderr);
    return 2;
  }
  options.kind = *kind;

  net::io_context io{1};
  // Declared after io so that it is destroyed first: its destructor joins the worker, whose
  // callbacks post to io, while io still exists.
  demo_model::engine speech;
  if (!speech.ready()) {
    logx::line("espeak-ng could not be initialised (is espeak-ng-data installed?)");
    return 1;
  }
  httpd::error_code ec;
  auto acceptor = httpd::open_listener(io, *listen, ec);
  if (!acceptor) {
    logx::line("listen " + httpd::endpoint_text(*listen) + ": " + ec.message());
    return 1;
  }
  demo_model::modelServer handler(speech, options);
  httpd::server server(*acceptor, handler, httpd::limits{});
  logx::line("listening on " + httpd::endpoint_text(acceptor->local_endpoint(ec)) + ", " +
             std::to_string(speech.voices().size()) + " voices, " +
             (options.speed == demo_model::pace::realtime ? "real-time pace" : "fast pace"));

  net::signal_set stopSignals(io, SIGTERM, SIGINT);
  // Waits for one signal only. io.run() does not return here; it returns once server.run() has
  // finished and its completion handler stops io.
  stopSignals.async_wait([&](const httpd::error_code& e, int) {
    if (!e) server.stop();
  });
  httpd::error_code served;
  // An exception out of the server is turned into an error code, so both kinds of failure reach
  // the same check after io.run().
  net::co_spawn(io, server.run(), [&](std::exception_ptr e, httpd::error_code result) {
    served = e ? net::error::make_error_code(net::error::fault) : result;
    // Needed because the pending signal wait would otherwise keep io.run() from returning.
    io.stop();
  });
  io.run();
  if (served) {
    logx::line("serve: " + served.message());
    return 1;
  }
  return 0;
}
