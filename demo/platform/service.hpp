// The demo's platform in one listener: the HTTP proxy the speech relay sends its lookups through,
// which answers the settings host and the pod hosts itself and forwards nothing, and the settings
// page's API for origin-form requests.
#pragma once

#include <string>
#include <vector>

#include "demo/platform/models.hpp"
#include "demo/platform/settings_store.hpp"
#include "server/server.hpp"

namespace platform {

class service final : public httpd::handler {
 public:
  // `box` is the box name the settings selectors must name; `models` a checked model table.
  service(settings_store& store, std::vector<model> models, std::string box);
  boost::asio::awaitable<void> ServeHTTP(httpd::reply& w, httpd::request& r) override;

 private:
  settings_store& store_;
  std::vector<model> models_;
  std::string box_;
};

}  // namespace platform
