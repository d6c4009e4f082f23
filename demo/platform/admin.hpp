// The settings page's API, reached through the demo's ingress as plain origin-form requests:
//   GET /demo/settings?user=UID   the user's settings and the models to choose from
//   PUT /demo/settings?user=UID   {"deployment": ID, "readAloud": BOOL}, either member optional
// Both answer {"user","package","deployment","readAloud","models":[{"package","id","label"}]}.
#pragma once

#include <string_view>
#include <vector>

#include "demo/platform/answer.hpp"
#include "demo/platform/models.hpp"
#include "demo/platform/settings_store.hpp"

namespace platform {

// A user seen for the first time gets the first model of the table, with read-aloud on.
user_settings default_settings(const std::vector<model>& models);

// 400 without a user.
answer admin_get(settings_store& store, const std::vector<model>& models, std::string_view query);

// 400 without a user, for a body that is not a JSON object, a deployment that is not a text
// naming a model of the table, or a readAloud that is not a boolean; nothing is stored then.
answer admin_put(settings_store& store, const std::vector<model>& models, std::string_view query,
                 std::string_view body);

// Largest request body admin_put is given.
inline constexpr std::size_t admin_body_limit = 64 * 1024;

}  // namespace platform
