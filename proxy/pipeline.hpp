// The speech pipeline: the service's only request handler.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/client.hpp"
#include "proxy/refusal.hpp"
#include "proxy/voice_adaptation.hpp"
#include "server/server.hpp"

namespace relay {

namespace net = boost::asio;

class speechDiag;
struct lookupReplies;
struct selection;

// Built once at start-up and shared, unchanged, by every request.
class inferenceProxy : public httpd::handler {
 public:
  using addressBuilder = std::function<std::string(std::string_view)>;

  inferenceProxy(std::unique_ptr<outbound::client> client, addressBuilder metadataURL,
                 addressBuilder publicMetadataURL, addressBuilder configURL,
                 std::unique_ptr<outbound::client> transport);

  net::awaitable<void> ServeHTTP(httpd::reply& w, httpd::request& r) override;

  std::unique_ptr<outbound::client> client;  // settings and deployment lookups
  addressBuilder metadataURL;                // package short name -> internal deployment list
  addressBuilder publicMetadataURL;          // package short name -> public deployment list
  addressBuilder configURL;                  // user ID -> settings query
  std::unique_ptr<outbound::client> transport;  // every exchange with a model
  voiceLimits voices;                            // the voice list's limits
  std::size_t lookupBodyBytes = 4 * 1024 * 1024;  // the most a settings or deployment reply may hold

 private:
  net::awaitable<std::optional<refusal>> speak(httpd::reply& w, httpd::request& r, std::optional<speechDiag>& diag,
                                               lookupReplies& replies);
  net::awaitable<stepResult<selection>> lookUp(httpd::request& r, const std::string& userID, speechDiag& diag,
                                               lookupReplies& replies);
};

// The service's handler for a validated box domain, with the shipped connection profiles.
std::unique_ptr<inferenceProxy> newInferenceProxy(net::any_io_executor ex, std::string boxDomain,
                                                  const outbound::proxy_config* proxies);

}  // namespace relay
