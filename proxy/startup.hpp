// Start-up configuration: the box domain and what is derived from it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

// One label of a-z, 0-9 and "-", a dot, then the platform's suffix; nothing else, no newline.
bool validBoxDomain(std::string_view domain, std::string_view suffix);

// The domain without "." + suffix at its end (the whole domain when it does not end so).
std::string boxName(std::string_view domain, std::string_view suffix);

// The settings query for one user of the box named `box`.
std::string settingsQueryURL(std::string_view settingsHost, std::string_view box, std::string_view uid);

// The compute pod's internal deployment list for the package short name `subdomain`.
std::string internalDeploymentsURL(std::string_view hostPrefix, std::string_view hostSuffix, std::string_view subdomain);

// The compute pod's public deployment list, reached through the box domain.
std::string publicDeploymentsURL(std::string_view boxDomain, std::string_view subdomain);

// A time limit in whole seconds from the environment: unset or empty gives `fallback`; anything
// but 1 to 86400 seconds, written as plain decimal digits, is nullopt.
std::optional<std::chrono::seconds> secondsSetting(const char* value, std::chrono::seconds fallback);

}  // namespace relay
