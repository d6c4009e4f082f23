// The body a voice-listing model gets instead of the browser's: the voice checked against the
// model's catalogue, then sorted JSON or the clone form. Pure functions over values, so every rule
// is testable without sockets.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"
#include "proxy/lookup_records.hpp"

namespace relay {

// What replaces the browser's body on its way to the model.
struct rebuiltBody {
  std::string bytes;
  std::string contentType;
};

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
