/*
 * Turns --model arguments into the table the rest of the program looks deployments up in.
 * parse_model checks one entry by itself, model_table checks the entries against each other, and
 * find_deployment relies on the ids being unique, as it stops at the first match.
 */
#include "demo/platform/models.hpp"

#include <map>

namespace platform {

namespace {
bool valid_package(std::string_view p) {
  if (p.empty()) return false;
  for (char c : p)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}
}  // namespace

// A value runs to the next comma, so it may contain "=" but no comma. A trailing comma is
// accepted; an empty member between two commas is refused for lacking "=".
std::optional<model> parse_model(std::string_view text) {
  std::map<std::string, std::string, std::less<>> members;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name(item.substr(0, eq));
    if (name != "package" && name != "id" && name != "url" && name != "key" && name != "label") return std::nullopt;
    // emplace does not overwrite, so its false result reveals a repeated member.
    if (!members.emplace(name, std::string(item.substr(eq + 1))).second) return std::nullopt;
  }
  // operator[] yields an empty string for an absent member, so one test covers missing and empty.
  model m{members["package"], members["id"], members["url"], members["key"], members["label"]};
  if (!valid_package(m.package) || m.id.empty() || m.url.empty()) return std::nullopt;
  if (m.label.empty()) m.label = m.id;
  return m;
}

std::optional<std::vector<model>> model_table(std::vector<model> models) {
  if (models.empty()) return std::nullopt;
  for (std::size_t i = 0; i < models.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (models[i].id == models[j].id) return std::nullopt;
  return models;
}

// The pointer refers into the caller's vector and is valid while that vector is neither changed
// nor destroyed.
const model* find_deployment(const std::vector<model>& models, std::string_view id) {
  for (const auto& m : models)
    if (m.id == id) return &m;
  return nullptr;
}

}  // namespace platform
