/*
 * Answers the relay's two lookups as pure request functions: each gets the already split query or
 * header values and returns a status with a JSON body. form_decode turns a query into pairs for
 * the settings lookup here and for the settings page. settings_lookup checks that query, selector
 * and header agree on one user before it reads the store, and deployment_list filters the model
 * table by the package pod_package cut out of the host name. Replies are built as JSON values and
 * serialized in one go at the end.
 */
#include "demo/platform/lookups.hpp"

#include "build_settings.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "url/url.hpp"

namespace platform {

namespace {

struct selector {
  std::string Key;
  std::string Scope;
};

// The argument is not read; its type picks the overload. The schema is built on the first call and
// shared afterwards, hence the reference.
const jsonio::record_schema& json_schema(const selector*) {
  static const jsonio::record_schema schema{jsonio::make_field<&selector::Key>("key"),
                                            jsonio::make_field<&selector::Scope>("scope")};
  return schema;
}

// The selector is itself a JSON document inside a query value, so it is parsed after form
// decoding. Unfinished or malformed text gives nullopt.
std::optional<selector> read_selector(std::string_view text) {
  jsonio::document_reader<selector> reader(64 * 1024);
  reader.feed(text);
  if (reader.finish() != jsonio::read_status::done) return std::nullopt;
  return reader.value();
}

jsonio::value text(std::string s) { return jsonio::value::of_text(std::move(s)); }

jsonio::value flag(bool b) { return jsonio::value::of_flag(b); }

jsonio::value object(std::initializer_list<std::pair<const std::string, jsonio::value>> members) {
  jsonio::value v(jsonio::value::kind::object);
  v.members = members;
  return v;
}

jsonio::value list() { return jsonio::value(jsonio::value::kind::list); }

std::string written(const jsonio::value& v) {
  std::string out;
  jsonio::append_value(out, v);
  return out;
}

}  // namespace

// Pairs are split before decoding, so an encoded "%26" or "%3D" stays inside its name or value.
// "a=1&&b" gives (a, 1) and (b, empty): empty items are skipped and a missing "=" means an empty
// value.
std::optional<std::vector<std::pair<std::string, std::string>>> form_decode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (item.empty()) continue;
    // Splits at the first "=", so "a=b=c" is the name a with the value "b=c".
    auto eq = item.find('=');
    auto name = weburl::percent_decode(item.substr(0, eq), true);
    auto value = weburl::percent_decode(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1), true);
    if (!name || !value) return std::nullopt;
    pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return pairs;
}

answer settings_lookup(settings_store& store, std::string_view box, std::string_view query,
                       const std::string* user_header) {
  auto pairs = form_decode(query);
  if (!pairs) return refusal(400, "malformed query");
  // These point into pairs, so the loop must bind by reference and pairs must outlive them. The
  // first occurrence of a name wins, even when its value is empty.
  const std::string* uid = nullptr;
  const std::string* selector_text = nullptr;
  for (const auto& [name, value] : *pairs) {
    if (name == "X_ZKTAPI_UID" && !uid) uid = &value;
    if (name == "selector" && !selector_text) selector_text = &value;
  }
  if (!uid || uid->empty()) return refusal(400, "X_ZKTAPI_UID is required");
  if (!selector_text) return refusal(400, "selector is required");
  auto sel = read_selector(*selector_text);
  // For box "mybox" and user "7" the scope has to be exactly "mybox::7".
  if (!sel || sel->Key != "setting" || sel->Scope != std::string(box) + "::" + *uid)
    return refusal(400, "selector does not name this user's settings");
  if (!user_header || user_header->empty()) return refusal(401, "X-Vq-User-Id is required");
  if (*user_header != *uid) return refusal(400, "X-Vq-User-Id does not match X_ZKTAPI_UID");

  jsonio::value records = list();
  // Uses find, not find_or_create, so a lookup stores nothing and an unknown user yields "[]".
  if (auto s = store.find(*uid)) {
    // The store keeps the short name; the prefix is added here, making "espeak" into
    // "cloud.ondrel.kovra.espeak".
    records.items.push_back(object({{"config", object({{"ttsEngine", object({{"packageId", text(std::string(package_prefix) + s->package)},
                                                                              {"deploymentId", text(s->deployment)}})},
                                                       {"audioFeatures", object({{"readAloud", flag(s->read_aloud)}})}})}}));
  }
  return {200, written(records)};
}

std::optional<std::string> pod_package(std::string_view host) {
  std::string_view prefix = build_settings::pod_host_prefix, suffix = build_settings::pod_host_suffix;
  // The host must be longer than both parts together: that leaves at least one character of
  // package and keeps them from overlapping. With prefix "ab" and suffix "bc", "abc" would
  // otherwise match both. The comparison is case-sensitive, so the caller lowers the host first.
  if (host.size() <= prefix.size() + suffix.size() || !host.starts_with(prefix) || !host.ends_with(suffix))
    return std::nullopt;
  return std::string(host.substr(prefix.size(), host.size() - prefix.size() - suffix.size()));
}

answer deployment_list(const std::vector<model>& models, std::string_view package, const std::string* ticket) {
  // Any non-empty ticket is accepted; its content is not examined.
  if (!ticket || ticket->empty()) return refusal(401, "X-Vq-User-Ticket is required");
  jsonio::value out = list();
  for (const auto& m : models) {
    if (m.package != package) continue;
    out.items.push_back(object({{"id", text(m.id)},
                                {"status", text("succeeded")},
                                {"apiUrl", text(m.url)},
                                {"apiKey", text(m.key)},
                                {"accessible", flag(true)},
                                {"apiAccessible", flag(true)}}));
  }
  // pod_package does not consult the table, so a well-formed host with an unlisted package ends
  // here.
  if (out.items.empty()) return refusal(404, "no such application on this pod");
  return {200, written(out)};
}

}  // namespace platform
