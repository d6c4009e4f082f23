// The speech pipeline: the service's only request handler.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/server.hpp"

namespace relay {

namespace net = boost::asio;

// Built once at start-up and shared, unchanged, by every request.
class inferenceProxy : public httpd::handler {
 public:
  net::awaitable<void> ServeHTTP(httpd::reply& w, httpd::request& r) override;
};

}  // namespace relay
