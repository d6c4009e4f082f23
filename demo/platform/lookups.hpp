// The two lookups the speech relay sends through its HTTP proxy, answered here: the settings
// database's query for one user and the compute pod's deployment list of one package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "demo/platform/answer.hpp"
#include "demo/platform/models.hpp"
#include "demo/platform/settings_store.hpp"

namespace platform {

// The package id the settings record names: this prefix and the package short name.
inline constexpr std::string_view package_prefix = "cloud.ondrel.kovra.";

// Decodes an "application/x-www-form-urlencoded" query into its pairs, in order ("+" is a space,
// "%XX" a byte); nullopt on a malformed escape.
std::optional<std::vector<std::pair<std::string, std::string>>> form_decode(std::string_view query);

// The settings query: X_ZKTAPI_UID names the user, and the selector must be
// {"key":"setting","scope":"<box>::<uid>"} for that user; `user_header` is X-Vq-User-Id.
// 200 with [record] for a stored user, [] for one never seen, 400 for a malformed query, 401
// without the user header.
answer settings_lookup(settings_store& store, std::string_view box, std::string_view query,
                       const std::string* user_header);

// The package short name whose pod host `host` is (prefix + package + suffix), or nullopt.
std::optional<std::string> pod_package(std::string_view host);

// The deployment list of `package`: every model of the table in that package, ready and
// reachable. 401 without a ticket (X-Vq-User-Ticket), 404 for a package the pod does not run.
answer deployment_list(const std::vector<model>& models, std::string_view package, const std::string* ticket);

}  // namespace platform
