// Voice adaptation for the model family that lists its voices: the requested voice is checked
// against the model's list, and the body is rebuilt as sorted JSON or, for a cloning model asked
// for the "dynamic" voice, as a multipart form carrying the built-in reference speaker.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/client.hpp"
#include "json/value.hpp"
#include "proxy/lookup_records.hpp"
#include "proxy/upstream_target.hpp"
#include "server/server.hpp"

namespace relay {

namespace net = boost::asio;

// What replaces the browser's body on its way to the model.
struct rebuiltBody {
  std::string bytes;
  std::string contentType;
};

struct voiceLimits {
  std::chrono::milliseconds voiceListTime{10'000};  // the whole voice-list exchange, all hops
  int maxRedirects = 10;
  std::size_t catalogBytes = 1024 * 1024;
  std::size_t payloadBytes = 64 * 1024;
};

// Lists the model's voices over `transport`, reads the browser's payload and rebuilds it. A
// refusal is written to `w` and nullopt returned.
net::awaitable<std::optional<rebuiltBody>> adaptVoice(httpd::reply& w, httpd::request& r, outbound::client& transport,
                                                      const target& speech, const std::string& apiKey,
                                                      outbound::cancel_binding cancel, voiceLimits limits = {});

// The payload's "voice" member, replaced by the catalogue's default (added when missing) unless it
// is a text the model offers.
void checkVoice(jsonio::value& payload, const voiceCatalog& catalog);

// Whether the payload, voice checked, goes out as the clone form.
bool wantsCloneForm(const jsonio::value& payload, const voiceCatalog& catalog);

// The payload as compact JSON with sorted members.
rebuiltBody jsonBody(const jsonio::value& payload);

// The clone form: one text part per payload member, in name order, then `speaker` as the file
// part "voice_clone_pt".
rebuiltBody cloneForm(const jsonio::value& payload, std::string boundary, std::string_view speaker);

// How a form part shows a payload value: texts bare, null as <nil>, numbers in the general form,
// lists as [a b], objects as map[k:v] in name order.
std::string textForm(const jsonio::value& v);

}  // namespace relay
