#pragma once
// The stand-in forward proxy the relay is pointed at with HTTP_PROXY. It forwards nothing: it
// answers the two platform lookups (absolute-form requests, or origin-form with the lookup's
// Host) itself, keep-alive, from memory.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aio.hpp"

namespace bench {

// A user ticket and where the deployment list it is answered with says the model is. Each
// model the harness runs (plain, TLS with http/1.1, TLS with h2) has a ticket of its own, so the
// load generator picks the relay's route by the ticket it sends.
struct lookup_route {
  std::string ticket;   // the X-Vq-User-Ticket the deployment lookup must carry
  std::string api_url;  // the deployment's apiUrl
};

struct lookup_names {
  std::string settings_url;    // absolute address up to the query, e.g. "http://host/path?"
  std::string deployments_url;
  std::vector<lookup_route> routes;
};

class lookup_server {
 public:
  lookup_server(net::io_context& ctx, lookup_names names);
  std::optional<std::string> listen(const tcp::endpoint& at);
  void start();
  std::uint64_t answered() const { return answered_; }
  std::uint64_t refused() const { return refused_; }
  std::uint64_t connections() const { return connections_; }

 private:
  net::awaitable<void> accept_loop();
  net::awaitable<void> serve(tcp::socket s);
  const std::string& answer(const request_in& r);

  net::io_context& ctx_;
  tcp::acceptor acceptor_;
  lookup_names names_;
  std::string settings_reply_;
  std::vector<std::string> deployments_replies_;  // one per route
  std::string not_found_;
  std::uint64_t answered_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t connections_ = 0;
};

}  // namespace bench
