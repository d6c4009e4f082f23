// Start-up: validate the box domain, build the handler and serve it on port 8080.
#include <csignal>
#include <cstdlib>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "build_settings.hpp"
#include "proxy/pipeline.hpp"
#include "proxy/startup.hpp"
#include "server/server.hpp"

namespace {

constexpr unsigned short listenPort = 8080;

// Every local address: one dual-stack socket, or IPv4 alone where IPv6 is switched off.
std::optional<httpd::tcp::acceptor> listenEverywhere(boost::asio::io_context& io, httpd::error_code& ec) {
  auto a = httpd::open_listener(io, {httpd::tcp::v6(), listenPort}, ec);
  if (!a && (ec == boost::asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available))
    a = httpd::open_listener(io, {httpd::tcp::v4(), listenPort}, ec);
  return a;
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const char* env = std::getenv("ONDREL_BOX_DOMAIN");
  std::string boxDomain = env ? env : "";
  if (!relay::validBoxDomain(boxDomain, build_settings::box_domain_suffix)) {
    logx::line("ONDREL_BOX_DOMAIN is required");
    return 1;
  }

  boost::asio::io_context io{1};
  // The proxy environment is read once, for the life of the process.
  static const outbound::proxy_config proxies = outbound::proxy_config::from_process_environment();
  auto proxy = relay::newInferenceProxy(io.get_executor(), boxDomain, &proxies);
  httpd::error_code ec;
  auto acceptor = listenEverywhere(io, ec);
  if (!acceptor) {
    logx::line("listen tcp :" + std::to_string(listenPort) + ": " + ec.message());
    return 1;
  }
  httpd::error_code served;
  boost::asio::co_spawn(io, httpd::serve(*acceptor, *proxy, httpd::limits{}),
                        [&](std::exception_ptr e, httpd::error_code result) {
                          served = e ? boost::asio::error::make_error_code(boost::asio::error::fault) : result;
                          io.stop();
                        });
  io.run();
  logx::line("serve: " + served.message());
  return 1;
}
