/*
 * Turns a parsed payload into the bytes and content type a model is sent. checkVoice has to run
 * first: it edits the payload in place, and wantsCloneForm judges the voice it leaves there. That
 * answer decides between jsonBody and cloneForm, which only read the payload.
 */
#include "proxy/rebuilt_body.hpp"

#include <algorithm>

#include "http/multipart.hpp"
#include "json/number.hpp"
#include "json/writer.hpp"

namespace relay {

namespace {

constexpr std::string_view cloneMode = "clone";
constexpr std::string_view cloneVoice = "dynamic";

const jsonio::value* member(const jsonio::value& object, std::string_view name) {
  auto it = object.members.find(std::string(name));
  return it == object.members.end() ? nullptr : &it->second;
}

// Opening text is written on enter and the shared closing bracket on leave, so
// {"a":["x","y"],"b":null} becomes map[a:[x y] b:<nil>].
struct text_form_visitor {
  std::string& out;
  void enter(const jsonio::value& v, const std::string* name, bool first) {
    if (!first) out += ' ';
    if (name) out += *name + ":";
    switch (v.type) {
      case jsonio::value::kind::null: out += "<nil>"; break;
      case jsonio::value::kind::boolean: out += v.flag ? "true" : "false"; break;
      case jsonio::value::kind::number: out += jsonio::text_number(v.number); break;
      case jsonio::value::kind::text: out += v.text; break;
      case jsonio::value::kind::list: out += '['; break;
      case jsonio::value::kind::object: out += "map["; break;
    }
  }
  void leave(const jsonio::value&) { out += ']'; }
};

}  // namespace

void checkVoice(jsonio::value& payload, const voiceCatalog& catalog) {
  const jsonio::value* voice = member(payload, "voice");
  // A missing or non-text voice is looked up as an empty name, taking the same path as an unknown
  // one.
  std::string_view requested = voice && voice->type == jsonio::value::kind::text ? std::string_view(voice->text) : "";
  if (std::find(catalog.Voices.begin(), catalog.Voices.end(), requested) != catalog.Voices.end()) return;
  jsonio::value fallback;
  fallback.type = jsonio::value::kind::text;
  fallback.text = catalog.Default;
  // This overwrites the text that `requested` may view, so the search must be over by now.
  payload.members["voice"] = std::move(fallback);
}

// The default counts too: in clone mode with default "dynamic", a payload without a voice gives
// true after checkVoice.
bool wantsCloneForm(const jsonio::value& payload, const voiceCatalog& catalog) {
  const jsonio::value* voice = member(payload, "voice");
  return catalog.Mode == cloneMode && voice && voice->type == jsonio::value::kind::text && voice->text == cloneVoice;
}

rebuiltBody jsonBody(const jsonio::value& payload) {
  rebuiltBody b;
  jsonio::append_value(b.bytes, payload);
  b.contentType = "application/json";
  return b;
}

std::string textForm(const jsonio::value& v) {
  std::string out;
  jsonio::walk(v, text_form_visitor{out});
  return out;
}

// The boundary must not occur in any member's text, or that part would be split.
rebuiltBody cloneForm(const jsonio::value& payload, std::string boundary, std::string_view speaker) {
  http1::form_writer form(std::move(boundary));
  for (const auto& [name, value] : payload.members) form.text_part(name, textForm(value));
  form.file_part("voice_clone_pt", "speaker.pt", "application/octet-stream", speaker);
  rebuiltBody b;
  b.contentType = form.content_type();
  b.bytes = form.finish();
  return b;
}

}  // namespace relay
