// Voice adaptation for the model family that lists its voices: the requested voice is checked
// against the model's list, and the body is rebuilt as sorted JSON or, for a cloning model asked
// for the "dynamic" voice, as a multipart form carrying the built-in reference speaker.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/client.hpp"
#include "proxy/lookup_records.hpp"
#include "proxy/rebuilt_body.hpp"
#include "proxy/refusal.hpp"
#include "proxy/upstream_target.hpp"
#include "server/server.hpp"

namespace relay {

namespace net = boost::asio;

struct voiceLimits {
  std::chrono::milliseconds voiceListTime{10'000};  // the whole voice-list exchange, all hops
  int maxRedirects = 10;
  std::size_t catalogBytes = 1024 * 1024;
  std::size_t payloadBytes = 64 * 1024;
};

// Lists the model's voices over `transport`, reads the browser's payload and rebuilds it, or
// says why the request is refused.
net::awaitable<stepResult<rebuiltBody>> adaptVoice(httpd::request& r, outbound::client& transport, const target& speech,
                                                   const std::string& apiKey, outbound::cancel_binding cancel,
                                                   voiceLimits limits = {});

}  // namespace relay
