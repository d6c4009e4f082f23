/*
 * Opens a listener on a free loopback port and serves the handler from one background thread,
 * which runs until stop() halts the loop and joins it.
 */
#include "tests/support/loopback_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace testing_support {

bool loopback_server::start(httpd::handler& handler, httpd::limits limits) {
  httpd::error_code ec;
  acceptor_ = httpd::open_listener(io_, {boost::asio::ip::address_v4::loopback(), 0}, ec);
  if (!acceptor_) {
    error_ = "cannot listen on 127.0.0.1: " + ec.message();
    return false;
  }
  port_ = acceptor_->local_endpoint().port();
  // Spawned before the thread starts, because io_.run() returns at once when the loop has no work.
  boost::asio::co_spawn(io_, httpd::serve(*acceptor_, handler, limits), boost::asio::detached);
  thread_ = std::thread([this] { io_.run(); });
  return true;
}

void loopback_server::stop() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace testing_support
