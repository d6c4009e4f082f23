// A browser's request body as the outbound client's body source: streamed on as it arrives,
// never held whole.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <utility>

#include "client/client.hpp"
#include "server/server.hpp"

namespace relay {

class browserBody : public outbound::body_source {
 public:
  explicit browserBody(httpd::request& r) : r_(r) {}
  std::optional<std::uint64_t> length() const override { return r_.content_length(); }
  boost::asio::awaitable<std::pair<outbound::error_code, std::size_t>> read(char* out, std::size_t cap) override {
    return r_.read_body(out, cap);
  }

 private:
  httpd::request& r_;
};

}  // namespace relay
