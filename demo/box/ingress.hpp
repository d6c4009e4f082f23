// The demo box's front door on the host: the page, the speech relay with the demo user's identity
// added as the box's own ingress adds it, the page's settings and voice lists relayed to the
// platform stand-in and the models, and the service's timing lines.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <map>
#include <string>

#include "client/client.hpp"
#include "demo/box/diag_log.hpp"
#include "server/server.hpp"

namespace demo_box {

struct ingress_config {
  std::string page_dir;                         // index.html and app.js
  std::string service_url;                      // "http://127.0.0.1:8080"
  std::string platform_url;                     // "http://10.99.0.1:3128"
  std::map<std::string, std::string> models;    // deployment id -> the model's base URL ("http://.../v1")
  std::string user = "1";
  std::string ticket = "demo-ticket";
};

class ingress : public httpd::handler {
 public:
  ingress(boost::asio::any_io_executor ex, ingress_config config, const diag_log& diag);
  boost::asio::awaitable<void> ServeHTTP(httpd::reply& w, httpd::request& r) override;

 private:
  boost::asio::awaitable<void> page(httpd::reply& w, const std::string& file, const std::string& type);
  boost::asio::awaitable<void> relay(httpd::reply& w, httpd::request& r, outbound::request q, bool with_body);
  ingress_config config_;
  const diag_log& diag_;
  outbound::client client_;
};

}  // namespace demo_box
