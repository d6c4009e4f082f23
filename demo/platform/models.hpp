// The model table: which speech-model deployments the demo's compute pod offers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct model {
  std::string package;  // package short name: the pod host is prefix + package + suffix
  std::string id;       // deployment id, unique across the table
  std::string url;      // the deployment's apiUrl
  std::string key;      // its apiKey; empty for none
  std::string label;    // shown on the settings page; the id when not given
};

// Reads "package=P,id=I,url=U[,key=K][,label=L]"; nullopt when a required member is missing or
// empty, a member is unknown or repeated, or the package is not lower-case letters, digits and "-".
std::optional<model> parse_model(std::string_view text);

// The table, checked: nullopt when it is empty or a deployment id occurs twice.
std::optional<std::vector<model>> model_table(std::vector<model> models);

const model* find_deployment(const std::vector<model>& models, std::string_view id);

}  // namespace platform
