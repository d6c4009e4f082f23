/*
 * Reads and changes one user's settings for the settings page. Both entry points take the user
 * from the query, go through the store and render the same page, so a PUT answers with the state
 * it has just written. The model table comes in with each call and must hold at least one model,
 * because its first entry supplies the defaults.
 */
#include "demo/platform/admin.hpp"

#include <optional>
#include <string>

#include "demo/platform/lookups.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace platform {

namespace {

// The first "user" pair decides, so "user=&user=7" counts as no user. A malformed query ends the
// same way.
std::optional<std::string> user_of(std::string_view query) {
  auto pairs = form_decode(query);
  if (!pairs) return std::nullopt;
  for (const auto& [name, value] : *pairs)
    if (name == "user") return value.empty() ? std::nullopt : std::optional<std::string>(value);
  return std::nullopt;
}

answer settings_page(std::string_view uid, const user_settings& s, const std::vector<model>& models) {
  std::string out = "{\"user\":";
  jsonio::append_string(out, uid);
  out += ",\"package\":";
  jsonio::append_string(out, s.package);
  out += ",\"deployment\":";
  jsonio::append_string(out, s.deployment);
  out += s.read_aloud ? ",\"readAloud\":true" : ",\"readAloud\":false";
  out += ",\"models\":[";
  for (std::size_t i = 0; i < models.size(); ++i) {
    out += i ? ",{\"package\":" : "{\"package\":";
    jsonio::append_string(out, models[i].package);
    out += ",\"id\":";
    jsonio::append_string(out, models[i].id);
    out += ",\"label\":";
    jsonio::append_string(out, models[i].label);
    out += "}";
  }
  out += "]}";
  return {200, out};
}

}  // namespace

// front() needs a non-empty table; model_table refuses an empty one at startup.
user_settings default_settings(const std::vector<model>& models) {
  return {models.front().package, models.front().id, true};
}

// This GET can write: the defaults are stored for a user without a row, while an existing row
// comes back unchanged.
answer admin_get(settings_store& store, const std::vector<model>& models, std::string_view query) {
  auto uid = user_of(query);
  if (!uid) return refusal(400, "user is required");
  return settings_page(*uid, store.find_or_create(*uid, default_settings(models)), models);
}

answer admin_put(settings_store& store, const std::vector<model>& models, std::string_view query,
                 std::string_view body) {
  auto uid = user_of(query);
  if (!uid) return refusal(400, "user is required");
  jsonio::document_reader<jsonio::value> reader(admin_body_limit);
  reader.feed(body);
  // value() is looked at after finish() reports done; a complete document that is a list or a
  // number is refused too.
  if (reader.finish() != jsonio::read_status::done || !reader.value().is_object())
    return refusal(400, "the body must be a JSON object");
  const auto& members = reader.value().members;

  // Both members are checked before the store is touched, so a bad readAloud also keeps a valid
  // deployment from being stored.
  const model* chosen = nullptr;
  if (auto d = members.find("deployment"); d != members.end()) {
    // The kind is tested first, so text is read from text values alone; the lookup then sets
    // chosen as part of the condition.
    if (d->second.type != jsonio::value::kind::text || !(chosen = find_deployment(models, d->second.text)))
      return refusal(400, "unknown deployment");
  }
  // Optional, so that an absent member can be told from false.
  std::optional<bool> read_aloud;
  if (auto r = members.find("readAloud"); r != members.end()) {
    if (r->second.type != jsonio::value::kind::boolean) return refusal(400, "readAloud must be true or false");
    read_aloud = r->second.flag;
  }

  // Starts from the stored settings, so a member the body leaves out keeps its value; "{}" changes
  // nothing but still creates a missing row.
  user_settings s = store.find_or_create(*uid, default_settings(models));
  if (chosen) {
    // Package and deployment change together, taken from the same table entry, so the pair stays
    // consistent.
    s.package = chosen->package;
    s.deployment = chosen->id;
  }
  if (read_aloud) s.read_aloud = *read_aloud;
  store.put(*uid, s);
  return settings_page(*uid, s, models);
}

}  // namespace platform
